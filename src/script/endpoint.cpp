#include "script/endpoint.h"

#include "base/text.h"
#include "shell/log.h"

namespace cv {

Config withScriptRunner(const Config& cfg) {
  Config eff = cfg;
  if (!cfg.EnableScriptRunner) {
    logLine("Script runner disabled (set enable_script_runner: true in config to allow the script:// protocol)");
    return eff;
  }
  if (eff.Targets.count("runner")) {
    logf("config target {} overrides the built-in script runner; not starting it", quote("runner"));
    return eff;
  }
  if (!startScriptRunner()) {
    logf("The script runner is not available in this build; target {} is not offered", quote("runner"));
    return eff;
  }
  eff.Targets["runner"] = "in-process script runner";
  logf("Script runner ENABLED \xE2\x80\x94 this gateway will execute scripts sent from corvellan (target {})",
       quote("runner"));
  return eff;
}

// The script endpoint arrives with the script engines; until then the runner
// is never offered.
bool startScriptRunner() { return false; }

memListener* runnerListener() { return nullptr; }

}  // namespace cv
