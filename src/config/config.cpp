#include "config/config.h"

#include "base/fileio.h"
#include "base/text.h"
#include "base/url.h"
#include "config/yaml_writer.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

namespace cv {

const Error errConfigMissing = Error::make("config file not found");

namespace {

// Far above any configuration: those the program writes come from requests of
// at most 1 MiB (a desktop code line; setup page bodies are 64 KiB), and a
// file written by hand with thousands of targets is still well below it.
constexpr size_t kMaxConfigFile = 4 << 20;

// ---- decoding ----

// A decoding failure: where and why. Kept apart from Error so that the
// decoder reads as plain code; loadConfig turns it into the user-facing text.
struct DecodeFailure {
  std::string reason;
};

std::string position(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
}

const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    default: return "a single value";
  }
}

// Any scalar is taken as its text, null as the empty text; lists and mappings
// are wrong here.
std::optional<DecodeFailure> decodeText(const YAML::Node& n, std::string_view what, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return std::nullopt;
  }
  if (!n.IsScalar()) {
    return DecodeFailure{fmt::format("{}{} must be text, not {}", position(n.Mark()), what, kindName(n))};
  }
  out = n.Scalar();
  return std::nullopt;
}

// YAML 1.1 booleans, which is what people who have written YAML for a while
// type: true/false and the y/yes/on, n/no/off words, each in lower case,
// capitalised or in capitals.
std::optional<bool> boolWord(std::string_view s) {
  static const std::set<std::string_view> yes = {"y", "Y", "yes", "Yes", "YES", "true",
                                                 "True", "TRUE", "on", "On", "ON"};
  static const std::set<std::string_view> no = {"n", "N", "no", "No", "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  if (yes.count(s)) return true;
  if (no.count(s)) return false;
  return std::nullopt;
}

std::optional<DecodeFailure> decodeBool(const YAML::Node& n, bool& out) {
  if (n.IsNull()) {
    out = false;
    return std::nullopt;
  }
  constexpr std::string_view what = "enable_script_runner";
  if (!n.IsScalar()) {
    return DecodeFailure{fmt::format("{}{} must be true or false, not {}", position(n.Mark()), what, kindName(n))};
  }
  // A quoted scalar is a string in YAML, whatever its words; only a plain
  // scalar (tag "?") or one tagged !!bool can be a boolean.
  const std::string& tag = n.Tag();
  auto b = boolWord(n.Scalar());
  if (!b || (tag != "?" && tag != "tag:yaml.org,2002:bool")) {
    return DecodeFailure{fmt::format("{}{} must be true or false, not {}", position(n.Mark()), what,
                                     quote(n.Scalar()))};
  }
  out = *b;
  return std::nullopt;
}

// Walks the pairs of a mapping with text keys, refusing a key that appears
// twice (yaml-cpp keeps both). `fn(key, value)` returns a failure to stop.
template <typename Fn>
std::optional<DecodeFailure> forEachPair(const YAML::Node& map, Fn&& fn) {
  std::map<std::string, YAML::Mark> seen;
  for (const auto& pair : map) {  // each pair is a value; keep it alive
    const YAML::Node& k = pair.first;
    std::string key;
    if (k.IsScalar()) {
      key = k.Scalar();
    } else if (!k.IsNull()) {
      return DecodeFailure{fmt::format("{}a key must be text, not {}", position(k.Mark()), kindName(k))};
    }
    auto [where, added] = seen.emplace(key, k.Mark());
    if (!added) {
      return DecodeFailure{fmt::format("{}key {} is repeated (first at line {})", position(k.Mark()),
                                       quote(key), where->second.line + 1)};
    }
    if (auto f = fn(key, pair.second)) return f;
  }
  return std::nullopt;
}

std::optional<DecodeFailure> decodeTargets(const YAML::Node& n, Config& cfg) {
  if (n.IsNull()) return std::nullopt;
  if (!n.IsMap()) {
    return DecodeFailure{fmt::format("{}targets must be a mapping of names to addresses, not {}",
                                     position(n.Mark()), kindName(n))};
  }
  return forEachPair(n, [&](const std::string& name, const YAML::Node& v) -> std::optional<DecodeFailure> {
    std::string addr;
    if (auto f = decodeText(v, fmt::format("the address of target {}", quote(name)), addr)) return f;
    cfg.Targets[name] = std::move(addr);
    return std::nullopt;
  });
}

std::optional<DecodeFailure> decodeConfig(const YAML::Node& doc, Config& cfg) {
  if (doc.IsNull()) return std::nullopt;  // empty or comments only
  if (!doc.IsMap()) {
    return DecodeFailure{fmt::format("{}the document must be a mapping of keys to values, not {}",
                                     position(doc.Mark()), kindName(doc))};
  }
  return forEachPair(doc, [&](const std::string& key, const YAML::Node& v) -> std::optional<DecodeFailure> {
    if (key == "tunnel_id") return decodeText(v, key, cfg.TunnelID);
    if (key == "server_url") return decodeText(v, key, cfg.ServerURL);
    if (key == "api_key") return decodeText(v, key, cfg.APIKey);
    if (key == "targets") return decodeTargets(v, cfg);
    if (key == "enable_script_runner") return decodeBool(v, cfg.EnableScriptRunner);
    return std::nullopt;  // unknown keys are ignored
  });
}

bool isPermissionError(const boost::system::error_code& ec) {
  return ec == boost::system::errc::permission_denied ||
         ec == boost::system::errc::operation_not_permitted;
}

}  // namespace

Error loadConfig(const std::string& path, Config& out) {
  std::string data;
  if (Error cause = readRegularFile(path, kMaxConfigFile, data)) {
    // ENOTDIR: a file stands where a folder of the path should be, so the
    // folder does not exist either.
    if (cause.sys() == boost::system::errc::no_such_file_or_directory ||
        cause.sys() == boost::system::errc::not_a_directory) {
      return errConfigMissing;
    }
    return Error::wrap(fmt::format("cannot read {}: {}", path, cause.text()), cause);
  }
  return parseConfig(data, path, out);
}

Error parseConfig(const std::string& data, const std::string& path, Config& out) {
  Config cfg;
  std::optional<DecodeFailure> failure;
  try {
    failure = decodeConfig(YAML::Load(data), cfg);
  } catch (const YAML::Exception& e) {
    failure = DecodeFailure{position(e.mark) + e.msg};
  }
  if (failure) return Error::make(fmt::format("{} is not valid YAML: {}", path, failure->reason));

  normalizeConfig(cfg);
  out = std::move(cfg);
  return {};
}

void normalizeConfig(Config& cfg) {
  cfg.TunnelID = std::string(trimSpace(cfg.TunnelID));
  cfg.APIKey = std::string(trimSpace(cfg.APIKey));
  cfg.ServerURL = normalizeServerURL(cfg.ServerURL);
  // Targets is a value, never absent: nothing to create.
  for (auto& [name, addr] : cfg.Targets) addr = std::string(trimSpace(addr));
}

std::string normalizeServerURL(std::string_view raw) {
  std::string text(trimSpace(raw));
  Url u;
  if (text.empty() || parseUrl(text, u) || u.host.empty()) return text;
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  }
  if (u.path.empty() || u.path == "/") {
    u.path = "/ws/tunnels";
    u.rawPath.clear();
  }
  return u.string();
}

std::string configFileText(const Config& cfg) {
  std::string out =
      "# corvellan Secure Gateway configuration, written by the setup page.\n"
      "# Open the setup page again with: corvellan-gateway setup\n"
      "# The API key below is a secret. Do not share or commit this file.\n";
  out += yamlMappingEntry("tunnel_id", cfg.TunnelID, 0);
  out += yamlMappingEntry("server_url", cfg.ServerURL, 0);
  out += yamlMappingEntry("api_key", cfg.APIKey, 0);
  if (cfg.Targets.empty()) {
    out += "targets: {}\n";
  } else {
    std::vector<std::string> names = sortedKeys(cfg.Targets);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
    out += "targets:\n";
    for (const auto& name : names) {
      out += yamlMappingEntry(name, cfg.Targets.at(name), 2);
    }
  }
  out += fmt::format("enable_script_runner: {}\n", boolText(cfg.EnableScriptRunner));
  return out;
}

Error saveConfig(const std::string& path, const Config& cfg) {
  // Every link on the way counts, the file's own and its folders': the file
  // that `path` finally names is replaced (the links stay), and a write error
  // names that file. A file that does not exist yet is written at `path`.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(utf8Path(path), ec);
  const std::string target = ec ? path : utf8Text(resolved);
  if (Error err = writeFileAtomic(target, configFileText(cfg))) return explainWriteError(target, err);
  return {};
}

Error explainWriteError(const std::string& path, const Error& err) {
  if (isPermissionError(err.sys())) {
    return Error::make(fmt::format(
        "cannot write {}: access denied. Move the gateway program to a folder you can write to, for "
        "example your Documents folder, and start it again",
        path));
  }
  return Error::make(fmt::format("cannot write {}: {}", path, errorText(err)));
}

std::vector<std::string> sortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);  // std::map keeps byte order
  return keys;
}

}  // namespace cv
