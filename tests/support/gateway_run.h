// Runs the real gateway binary headless against a configuration written for
// the test, and reads its log.
#pragma once

#include "support/process.h"

#include <map>
#include <memory>
#include <string>

namespace cvtest {

struct GatewayConfig {
  std::string tunnelId = "site-a";
  std::string serverUrl;
  std::string apiKey = "demo-key";
  std::map<std::string, std::string> targets;
  bool scriptRunner = false;
};

// The gateway program the end-to-end tests run: the one CV_TEST_GATEWAY
// names (the Windows build's, say), or this build's.
std::string gatewayBinary();

// Whether that is a Windows program (run under Wine).
bool windowsGateway();

// How the gateway under test writes the absolute path `path`: under Wine,
// the machine's root is drive Z: ("/tmp/a" is "Z:\\tmp\\a").
std::string gatewayPath(const std::string& path);

// A log (standard error) without the entries' date-and-time prefixes.
std::string stripTimestamps(const std::string& err);

// YAML text of a configuration (values double-quoted).
std::string configYaml(const GatewayConfig& c);

class GatewayProcess {
 public:
  // Writes the configuration into `dir` and starts the gateway headless;
  // through `launcher` when given (a program and its arguments that end
  // with running the gateway's command line appended to them).
  GatewayProcess(const TempDir& dir, const GatewayConfig& cfg, std::vector<std::string> extraArgs = {},
                 std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> launcher = {});
  Process& process() { return *process_; }
  // Standard error without the date-and-time prefixes.
  std::string log();
  // Waits until the log contains `text`.
  bool waitLog(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // How many times the log contains `text`.
  int count(const std::string& text);

 private:
  std::unique_ptr<Process> process_;
};

}  // namespace cvtest
