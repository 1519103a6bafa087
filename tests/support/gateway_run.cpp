#include "support/gateway_run.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace cvtest {

namespace {

// Inside double quotes YAML gives meaning to the quote and the backslash, so both get a backslash
// in front: a"b becomes "a\"b". Other characters pass unchanged.
std::string yamlQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string gatewayBinary() {
  const char* chosen = std::getenv("CV_TEST_GATEWAY");
  return chosen && *chosen ? chosen : GATEWAY_BINARY;
}

bool windowsGateway() { return gatewayBinary().ends_with(".exe"); }

std::string gatewayPath(const std::string& path) {
  if (!windowsGateway()) return path;
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The prefix counts only at the start of the text or after a line break. "$1" puts that line break
// back; without it the lines would run together.
std::string stripTimestamps(const std::string& err) {
  static const std::regex prefix("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  return std::regex_replace(err, prefix, "$1");
}

std::string configYaml(const GatewayConfig& c) {
  std::string y = "tunnel_id: " + yamlQuote(c.tunnelId) + "\n";
  y += "server_url: " + yamlQuote(c.serverUrl) + "\n";
  y += "api_key: " + yamlQuote(c.apiKey) + "\n";
  // An empty map has to be written as "{}", since a bare "targets:" is a null value in YAML.
  // Target names are written without quotes and must be plain YAML keys.
  y += c.targets.empty() ? "targets: {}\n" : "targets:\n";
  for (const auto& [name, addr] : c.targets) y += "  " + name + ": " + yamlQuote(addr) + "\n";
  y += std::string("enable_script_runner: ") + (c.scriptRunner ? "true" : "false") + "\n";
  return y;
}

GatewayProcess::GatewayProcess(const TempDir& dir, const GatewayConfig& cfg, std::vector<std::string> extraArgs,
                               std::vector<std::pair<std::string, std::string>> env,
                               std::vector<std::string> launcher) {
  ProcessOptions o;
  launcher.push_back(gatewayBinary());
  o.args.assign(launcher.begin() + 1, launcher.end());
  o.args.insert(o.args.end(), {"-config", dir.write("config.yaml", configYaml(cfg))});
  o.args.insert(o.args.end(), extraArgs.begin(), extraArgs.end());
  o.env = std::move(env);
  o.stdinMode = StdinMode::Null;
  // A test that crashes leaves no gateway running. Tests start gateways from
  // their own thread, which lives as long as the test.
  o.dieWithParent = true;
  process_ = std::make_unique<Process>(launcher.front(), o);
}

std::string GatewayProcess::log() {
  // Collect what the gateway has written so far.
  process_->waitForOutput([](const std::string&, const std::string&) { return false; }, 50ms);
  return stripTimestamps(process_->err());
}

bool GatewayProcess::waitLog(const std::string& text, std::chrono::milliseconds timeout) {
  return process_->waitForOutput(
      [&](const std::string&, const std::string& err) { return stripTimestamps(err).find(text) != std::string::npos; },
      timeout);
}

int GatewayProcess::count(const std::string& text) {
  std::string l = log();
  int n = 0;
  // Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (size_t pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + 1)) n++;
  return n;
}

}  // namespace cvtest
