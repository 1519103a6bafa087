// Whether a configuration may run: every problem as one configIssue.
#pragma once

#include "base/error.h"
#include "config/config.h"

#include <optional>

#include <string>
#include <vector>

namespace cv {

struct configIssue {
  std::string Field;    // "tunnel_id", "api_key", "server_url" or "targets"
  std::string Target;   // target name, empty for a configuration-level issue
  std::string Message;

  std::string String() const;
  bool operator==(const configIssue&) const = default;
};

std::vector<configIssue> validateConfig(const Config& cfg);
std::vector<configIssue> validateServerURL(std::string_view raw);
std::vector<configIssue> validateTarget(const std::string& name, std::string_view addr);
std::string formatIssues(const std::vector<configIssue>& issues);

// Why a loaded configuration cannot run (empty when it can): a missing file,
// the load error, or the configuration-level issues.
std::string configProblem(const std::string& path, const std::optional<Config>& cfg, const Error& err);

// Logs "Warning: ..." for every target-level issue of `cfg`.
void logTargetWarnings(const Config& cfg);

// The text appended to a configuration problem in the headless run: how to
// create the configuration, with an example file.
std::string configHint();

}  // namespace cv
