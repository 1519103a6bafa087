// The built-in script runner behind the reserved target "runner".
#pragma once

#include "config/config.h"

namespace cv {
class memListener;
}

namespace cv {

// The effective configuration of a gateway run: a copy of `cfg` with the
// target "runner" added when the script runner is enabled and available.
// Logs one line about the script runner.
Config withScriptRunner(const Config& cfg);

// Starts the in-process script endpoint once per process; true when it runs.
bool startScriptRunner();

// The listener of the running script endpoint, or null before it starts.
memListener* runnerListener();

// Registers the script runner with the gateway (see tunnel/runnerhook.h).
void registerScriptRunner();

}  // namespace cv
