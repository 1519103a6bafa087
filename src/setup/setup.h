// The setup page: the setup command, and the console run that opens the page
// beside the gateway.
#pragma once

#include "config/config.h"

#include <optional>
#include <string>

namespace cv {

// The setup command: serves the setup page and opens it in the browser.
void runSetup(const std::string& path);
// The console run: the setup page beside the gateway. Returns when the page
// cannot start, so that the caller goes on with the headless run.
void runInteractive(const std::string& path, const std::optional<Config>& cfg, const std::string& problem);

}  // namespace cv
