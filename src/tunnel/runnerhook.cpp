#include "tunnel/runnerhook.h"

namespace cv {

namespace {

// Set once at start, before any thread reads it.
InProcessRunner registered;

}  // namespace

void registerInProcessRunner(InProcessRunner runner) { registered = std::move(runner); }

Config runnerEffectiveConfig(const Config& cfg) {
  return registered.effectiveConfig ? registered.effectiveConfig(cfg) : cfg;
}

memListener* inProcessListener() { return registered.listener ? registered.listener() : nullptr; }

std::vector<std::string> runnerDesktopEngines() {
  return registered.desktopEngines ? registered.desktopEngines() : std::vector<std::string>{};
}

}  // namespace cv
