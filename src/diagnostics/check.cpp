/*
 * Tests a configuration from the command line and prints one result for each step. runCheck loads
 * the file and stops there if it cannot be used; otherwise it tries the targets one after another,
 * then the server, and sums up the outcome in its exit code.
 */
#include "diagnostics/check.h"

#include "config/config.h"
#include "config/validate.h"
#include "tunnel/diagnose.h"
#include "tunnel/probe.h"
#include "tunnel/targetstatus.h"

#include <cstdio>
#include <fmt/format.h>

namespace cv {

namespace {

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Shows each result at once, even while a slow check follows.
  std::fflush(stdout);
}

const char* statusWord(bool ok) { return ok ? "OK  " : "FAIL"; }

}  // namespace

int runCheck(const std::string& path) {
  Config cfg;
  Error err = loadConfig(path, cfg);
  std::optional<Config> loaded;
  if (!err) loaded = cfg;
  std::string problem = configProblem(path, loaded, err);
  if (!problem.empty()) {
    printLine("FAIL config: " + problem);
    return 1;
  }
  printLine("OK   config: " + path);
  // Blocking issues have returned above, so these concern single targets. Warnings do not affect
  // the exit code.
  for (const auto& issue : validateConfig(cfg)) printLine("WARN " + issue.String());
  if (std::string warning = cleartextKeyWarning(cfg.ServerURL); !warning.empty()) {
    printLine("WARN server URL: " + warning);
  }

  bool allOk = true;
  for (const auto& name : sortedKeys(cfg.Targets)) {
    const std::string& addr = cfg.Targets.at(name);
    TargetCheck check = runBlocking(checkTarget(nullptr, addr, impliesTLS(addr)));
    // A failed target is remembered but does not end the loop, so the remaining targets and the
    // server are still tested.
    allOk = allOk && check.reachable;
    printLine(fmt::format("{} target {} ({}): {}", statusWord(check.reachable), name, addr, check.message));
  }
  ProbeResult probe = runBlocking(probeServer(nullptr, cfg.ServerURL, cfg.APIKey));
  allOk = allOk && probe.ok;
  printLine(fmt::format("{} server {}: {}", statusWord(probe.ok), cfg.ServerURL, probe.message));
  return allOk ? 0 : 1;
}

}  // namespace cv
