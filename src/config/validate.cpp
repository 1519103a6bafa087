#include "config/validate.h"

#include "base/buildinfo.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "config/targetaddr.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

namespace cv {
namespace {

// A target name becomes a host name label in the connection URL.
const std::regex targetNamePattern("^[a-z0-9]([a-z0-9_-]{0,61}[a-z0-9])?$");

constexpr std::string_view kTunnelsPath = "/ws/tunnels";

// The tunnel ID and the key travel in request headers and into log lines.
// Real ones are tens of characters. At this bound each still fits in one
// header line of common servers (8 KiB), far below the 64 KiB that a header
// value can have at all.
constexpr size_t kMaxHeaderField = 4096;

constexpr std::string_view kCopyKeyAgain = "Copy the API key from corvellan again.";

configIssue issue(std::string field, std::string message) {
  return configIssue{std::move(field), "", std::move(message)};
}

bool tooLongForHeader(std::string_view s) { return s.size() > kMaxHeaderField; }

std::string tooLongMessage(std::string_view hint) {
  return fmt::format("must be at most {} bytes long. {}", kMaxHeaderField, hint);
}

bool hasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A decimal integer with an optional sign, as people write ports; nullopt
// when it is not one or does not fit.
std::optional<long> decimal(std::string_view s) {
  // "+80" gives 80 and "-1" gives -1, which is left to the caller's range check; "", "+" and "80a"
  // give nullopt.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 1'000'000'000) return std::nullopt;  // far outside any port; stops overflow
  }
  return negative ? -v : v;
}

}  // namespace

std::string configIssue::String() const {
  if (!Target.empty()) return fmt::format("target {}: {}", quote(Target), Message);
  return fmt::format("{}: {}", Field, Message);
}

std::vector<configIssue> validateConfig(const Config& cfg) {
  std::vector<configIssue> issues;
  if (cfg.TunnelID.empty()) {
    issues.push_back(issue("tunnel_id", "is missing. Choose a name for this gateway, for example the customer or site name."));
  } else {
    if (tooLongForHeader(cfg.TunnelID)) issues.push_back(issue("tunnel_id", tooLongMessage("Choose a shorter name.")));
    if (cfg.TunnelID.find_first_of("\r\n") != std::string::npos) {
      issues.push_back(issue("tunnel_id", "must be a single line."));
    } else if (hasControlCharacter(cfg.TunnelID)) {
      issues.push_back(issue("tunnel_id", "must not contain control characters such as tabs."));
    }
  }
  if (cfg.APIKey.empty()) {
    issues.push_back(issue("api_key", "is missing. Create an API key in corvellan under API Keys and paste it here."));
  } else {
    if (tooLongForHeader(cfg.APIKey)) issues.push_back(issue("api_key", tooLongMessage(kCopyKeyAgain)));
    if (hasControlCharacter(cfg.APIKey)) {
      issues.push_back(issue("api_key", fmt::format("must not contain control characters. {}", kCopyKeyAgain)));
    }
  }
  for (auto& i : validateServerURL(cfg.ServerURL)) issues.push_back(std::move(i));
  if (cfg.Targets.empty() && !cfg.EnableScriptRunner) {
    issues.push_back(issue("targets", "add at least one target: a name and the host:port the gateway connects to."));
  }
  for (const auto& name : sortedKeys(cfg.Targets)) {
    for (auto& i : validateTarget(name, cfg.Targets.at(name))) issues.push_back(std::move(i));
  }
  return issues;
}

std::vector<configIssue> validateServerURL(std::string_view raw) {
  if (raw.empty()) {
    return {issue("server_url", fmt::format("is missing. For corvellan cloud use {}.", defaultServerURL))};
  }
  Url u;
  if (!parseUrl(raw, u) && !u.host.empty() && (u.scheme == "wss" || u.scheme == "ws")) {
    if (endsWith(u.path, kTunnelsPath)) return {};
    return {issue("server_url",
                  fmt::format("{} must end in {}, for example {}.", quote(raw), kTunnelsPath, defaultServerURL))};
  }
  return {issue("server_url", fmt::format("{} is not a valid address. It looks like {}.", quote(raw), defaultServerURL))};
}

std::vector<configIssue> validateTarget(const std::string& name, std::string_view addr) {
  std::vector<configIssue> issues;
  auto add = [&](std::string message) { issues.push_back(configIssue{"targets", name, std::move(message)}); };

  // The whole name must match, 1 to 63 characters with a letter or digit at both ends: "db-1"
  // passes, "db-" does not. The address is checked even when the name fails, so both problems show
  // up together.
  if (!std::regex_match(name, targetNamePattern)) {
    add("use only lowercase letters, digits, - and _ in target names. The name becomes the host name of the "
        "connection URL in corvellan.");
  }
  if (name == "runner") add(fmt::format("{} is reserved for the script runner. Choose another name.", quote("runner")));

  SQLInstance inst;
  // This form has no port to check. Issues already found with the name are still returned.
  if (parseSQLInstance(addr, inst)) return issues;
  HostPort hp;
  if (splitHostPort(extractHostPort(addr), hp) || hp.host.empty()) {
    add(fmt::format("address {} must be host:port, for example 192.168.1.50:5432, or a SQL Server instance as "
                    "host\\INSTANCE.",
                    quote(addr)));
    return issues;
  }
  auto port = decimal(hp.port);
  // "0" and "65536" are valid decimals, so only this range check rejects them.
  if (!port || *port < 1 || *port > 65535) {
    add(fmt::format("port {} must be a number from 1 to 65535.", quote(hp.port)));
  }
  return issues;
}

std::string formatIssues(const std::vector<configIssue>& issues) {
  std::string out;
  for (const auto& i : issues) {
    // The line feed goes between entries, so the text does not end with one.
    if (!out.empty()) out += '\n';
    out += "  - " + i.String();
  }
  return out;
}

std::string configHint() {
  return fmt::format(
      "\n\n"
      "Create the configuration with the guided setup page:\n"
      "\n"
      "  corvellan-gateway setup\n"
      "\n"
      "or place a config.yaml next to the executable (or pass -config /path/to/config.yaml):\n"
      "\n"
      "  tunnel_id: \"your-tunnel-id\"\n"
      "  server_url: \"{}\"\n"
      "  api_key: \"cvk_paste-your-api-key-here\"\n"
      "  targets:\n"
      "    internal_api: \"192.168.1.10:8080\"\n"
      "    postgres_db: \"192.168.1.51:5432\"\n",
      defaultServerURL);
}

std::string configProblem(const std::string& path, const std::optional<Config>& cfg, const Error& err) {
  // Tested before the general error, because a missing file is an error too and would otherwise
  // give the plain load error text.
  if (err.is(errConfigMissing)) return fmt::format("No configuration found at {}.", path);
  if (err) return err.text();
  std::vector<configIssue> blocking;
  for (auto& issue : validateConfig(cfg.value_or(Config{}))) {
    // Target-level issues do not block: a configuration whose only problem is one bad target port
    // gives an empty result here.
    if (issue.Target.empty()) blocking.push_back(issue);
  }
  if (blocking.empty()) return "";
  return fmt::format("The configuration in {} is incomplete:\n{}", path, formatIssues(blocking));
}

void logTargetWarnings(const Config& cfg) {
  for (auto& issue : validateConfig(cfg)) {
    if (!issue.Target.empty()) logf("Warning: {}", issue.String());
  }
}

}  // namespace cv
