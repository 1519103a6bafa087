// Whether a configuration may run: every problem as one configIssue.
#pragma once

#include "config/config.h"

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

}  // namespace cv
