// The program's own script runner behind the reserved target "runner". The
// script subsystem sits above the gateway and registers the runner here at
// start; without a registration, no run has an in-process runner.
#pragma once

#include "config/config.h"

#include <functional>
#include <string>
#include <vector>

namespace cv {

class memListener;

// The address of the target "runner" when the program's own script runner
// serves it.
inline constexpr const char* kInProcessRunnerAddress = "in-process script runner";

struct InProcessRunner {
  // The configuration a gateway run uses: `cfg` with the target "runner"
  // added when the runner is enabled. Logs one line about the runner.
  std::function<Config(const Config&)> effectiveConfig;
  // Where the relay hands the tunnels of "runner"; null until it runs.
  std::function<memListener*()> listener;
  // The engine names the register message offers in desktop mode.
  std::function<std::vector<std::string>()> desktopEngines;
};

// Called once, before the first gateway run.
void registerInProcessRunner(InProcessRunner runner);

// The registered runner's answers, or: `cfg` unchanged, null, no engines.
Config runnerEffectiveConfig(const Config& cfg);
memListener* inProcessListener();
std::vector<std::string> runnerDesktopEngines();

}  // namespace cv
