#include "diagnostics/check.h"

#include "config/config.h"
#include "config/validate.h"
#include "shell/app.h"
#include "tunnel/diagnose.h"
#include "tunnel/targetstatus.h"
#include "tunnel/wsconn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fmt/format.h>

namespace cv {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(15);

// Runs a coroutine on a strand of the I/O pool and waits for its result.
template <typename T>
T runBlocking(asio::awaitable<T> work) {
  return asio::co_spawn(newStrand(), std::move(work), asio::use_future).get();
}

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* statusWord(bool ok) { return ok ? "OK  " : "FAIL"; }

}  // namespace

asio::awaitable<ProbeResult> probeServer(std::shared_ptr<CancelScope> ctx, std::string serverURL, std::string apiKey) {
  auto issues = validateServerURL(serverURL);
  if (!issues.empty()) co_return ProbeResult{false, issues.front().String()};
  WsConn::DialFailure failure;
  HeaderList headers{{"Authorization", "Bearer " + apiKey}};
  auto conn = co_await WsConn::dial(ctx, serverURL, std::move(headers), kProbeLimit, failure);
  if (!conn) {
    std::string why = co_await explainServerError(serverURL, failure.err, failure.httpStatus);
    co_return ProbeResult{false, why};
  }
  conn->closeNow();
  co_return ProbeResult{true, fmt::format("Connected to {} and the API key was accepted.", serverHostPort(serverURL))};
}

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
  for (const auto& issue : validateConfig(cfg)) printLine("WARN " + issue.String());

  bool allOk = true;
  for (const auto& name : sortedKeys(cfg.Targets)) {
    const std::string& addr = cfg.Targets.at(name);
    TargetCheck check = runBlocking(checkTarget(nullptr, addr, impliesTLS(addr)));
    allOk = allOk && check.reachable;
    printLine(fmt::format("{} target {} ({}): {}", statusWord(check.reachable), name, addr, check.message));
  }
  ProbeResult probe = runBlocking(probeServer(nullptr, cfg.ServerURL, cfg.APIKey));
  allOk = allOk && probe.ok;
  printLine(fmt::format("{} server {}: {}", statusWord(probe.ok), cfg.ServerURL, probe.message));
  return allOk ? 0 : 1;
}

}  // namespace cv
