// The check command.
#pragma once

#include <string>

namespace cv {

// Tests the configuration, every target and the server; prints one line per
// finding on standard output and returns the exit code (0 or 1).
int runCheck(const std::string& path);

}  // namespace cv
