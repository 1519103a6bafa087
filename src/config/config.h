// The configuration file: the record, loading, normalisation, atomic saving.
#pragma once

#include "base/error.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct Config {
  std::string TunnelID;
  std::string ServerURL;
  std::string APIKey;
  std::map<std::string, std::string> Targets;  // name -> address
  bool EnableScriptRunner = false;

  bool operator==(const Config&) const = default;
};

// Returned by loadConfig when the file does not exist; compare with Error::is.
extern const Error errConfigMissing;

Error loadConfig(const std::string& path, Config& out);
// loadConfig's decoding of file contents; `path` only names the file in errors.
Error parseConfig(const std::string& data, const std::string& path, Config& out);
void normalizeConfig(Config& cfg);
std::string normalizeServerURL(std::string_view raw);
// The file contents saveConfig writes (comment lines and YAML document).
std::string configFileText(const Config& cfg);
Error saveConfig(const std::string& path, const Config& cfg);
Error explainWriteError(const std::string& path, const Error& err);
std::vector<std::string> sortedKeys(const std::map<std::string, std::string>& m);

}  // namespace cv
