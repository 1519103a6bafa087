#include "setup/api.h"

#include "base/buildinfo.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/validate.h"
#include "os/process.h"
#include "service/statussocket.h"
#include "service/token.h"
#include "setup/connect.h"
#include "tunnel/probe.h"
#include "tunnel/status.h"
#include "tunnel/targetstatus.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace cv {

namespace {

// Drafts come from request bodies of at most 64 KiB.
constexpr size_t kMaxDraftFile = 1 << 20;

// One row as the user typed it. Rows stay in a list rather than a map so that half-filled and
// duplicate ones survive in a draft, in their order.
struct setupTarget {
  std::string Name;
  std::string Address;
};

// Unfinished form input. It has no field for the API key, so a key sent along is not written to
// the draft file. Targets is empty as an optional when the list was absent or null, which differs
// from a list without rows.
struct setupDraft {
  std::string TunnelID;
  bool Custom = false;
  std::string ServerURL;
  std::optional<std::vector<setupTarget>> Targets;
  bool EnableScriptRunner = false;
};

// A table's keys in ascending byte order: the answers are built as tables.
json::object sortedKeysObject(json::object o) {
  // Only the top level is sorted; nested objects keep the order they were built in.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  json::object out;
  for (const auto& k : keys) out[k] = o[k];
  return out;
}

// A missing list becomes null and a list without rows becomes [], so that readTargets restores the
// same distinction.
json::value targetsJson(const std::optional<std::vector<setupTarget>>& targets) {
  if (!targets) return nullptr;
  json::array list;
  for (const auto& t : *targets) list.push_back(json::object{{"name", t.Name}, {"address", t.Address}});
  return list;
}

json::value issueJson(const configIssue& i) {
  json::object o;
  o["field"] = i.Field;
  if (!i.Target.empty()) o["target"] = i.Target;
  o["message"] = i.Message;
  return o;
}

json::value issuesJson(const std::vector<configIssue>& issues) {
  json::array list;
  for (const auto& i : issues) list.push_back(issueJson(i));
  return list;
}

// The body as a JSON object, or false (then the answer is 400).
bool bodyObject(const std::string& body, json::object& out) {
  json::value v;
  if (parseJson(body, v) || !v.is_object()) return false;
  out = v.get_object();
  return true;
}

// An absent or null list succeeds and leaves `out` alone; a wrong type anywhere fails. `out` is
// set only after the last row was read, so no partial list gets through.
bool readTargets(const JsonReader& r, std::optional<std::vector<setupTarget>>& out) {
  const json::value* v = r.find("targets");
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<setupTarget> list;
  for (const auto& item : v->get_array()) {
    if (!item.is_object()) return false;
    JsonReader t(item.get_object());
    setupTarget row;
    if (t.get("name", row.Name) || t.get("address", row.Address)) return false;
    list.push_back(std::move(row));
  }
  out = std::move(list);
  return true;
}

// Serves both the request body and the draft file, so its keys must match those encodeDraft
// writes.
bool decodeDraft(const std::string& body, setupDraft& d) {
  json::object o;
  if (!bodyObject(body, o)) return false;
  JsonReader r(o);
  for (Error err : {r.get("tunnelId", d.TunnelID), r.get("custom", d.Custom), r.get("serverUrl", d.ServerURL),
                    r.get("enableScriptRunner", d.EnableScriptRunner)}) {
    if (err) return false;
  }
  return readTargets(r, d.Targets);
}

std::string encodeDraft(const setupDraft& d) {
  json::object o;
  o["tunnelId"] = d.TunnelID;
  o["custom"] = d.Custom;
  o["serverUrl"] = d.ServerURL;
  o["targets"] = targetsJson(d.Targets);
  o["enableScriptRunner"] = d.EnableScriptRunner;
  return toJson(o);
}

std::optional<setupDraft> loadDraft(const std::string& path) {
  std::string text;
  if (readRegularFile(path, kMaxDraftFile, text)) return std::nullopt;
  setupDraft d;
  if (!decodeDraft(text, d)) return std::nullopt;
  return d;
}

void removeDraft(const setupServer& s) {
  // A draft that is already gone is a success. Other failures are only logged, as a leftover draft
  // should not fail the action that called this.
  if (::unlink(s.draftPath().c_str()) != 0 && errno != ENOENT) {
    logf("Cannot delete {}: {}", s.draftPath(), errnoError(errno, "remove " + s.draftPath()).text());
  }
}

json::value formJson(const Config& cfg) {
  json::array targets;
  for (const auto& name : sortedKeys(cfg.Targets)) {
    targets.push_back(json::object{{"name", name}, {"address", cfg.Targets.at(name)}});
  }
  json::object o;
  o["tunnelId"] = cfg.TunnelID;
  o["serverUrl"] = cfg.ServerURL;
  // The key is not sent to the page; apiKeyHint gives the user something to recognise it by.
  o["apiKey"] = "";
  o["targets"] = std::move(targets);
  o["enableScriptRunner"] = cfg.EnableScriptRunner;
  return o;
}

// Shows the last four characters only when the key is longer than eight: a key ending in "1234"
// shows as "…1234", while one of eight characters shows as "set".
std::string apiKeyHint(const std::string& key) {
  if (key.size() > 8) return "\u2026" + key.substr(key.size() - 4);
  return key.empty() ? "" : "set";
}

ApiAnswer invalidRequest() { return wordAnswer(400, "invalid request"); }

// Starts a connect attempt that `record` has accepted on a thread of its own.
void startConnect(setupServer& s, std::string token) {
  // The thread keeps a reference to `s`, so the server object must outlive the attempt. The token
  // is moved into the thread's own function, since the request ends earlier.
  Error err = startGuardedThread([&s, token = std::move(token)] { connectWithToken(s.connect(), s.path(), token); });
  if (err) {
    // No thread runs that could report a result, so the failure is recorded here.
    s.connect().update([&](connectProgress& p) {
      p.Phase = "failed";
      p.Message = "Cannot start the installation: " + err.text();
    });
  }
}

json::value stateJson(setupServer& s) {
  serviceSnapshot service = readServiceSnapshot();
  Config loaded;
  Error err = loadConfig(s.path(), loaded);
  // A missing configuration file is the normal state before the first setup and is not shown as an
  // error.
  std::string loadError = err && !err.is(errConfigMissing) ? err.text() : "";
  std::optional<Config> cfg;
  if (!err) {
    cfg = loaded;
  } else if (!service.TunnelID.empty()) {
    // When the file did not load, the form is filled from the service's snapshot, which carries no
    // key; the hint is then empty. The values are positional and depend on the order of the fields
    // in Config.
    cfg = Config{service.TunnelID, service.ServerURL, "", service.Targets, service.EnableScriptRunner};
  }
  json::object o;
  o["apiKeyHint"] = cfg ? apiKeyHint(cfg->APIKey) : "";
  o["config"] = cfg ? formJson(*cfg) : json::value(nullptr);
  o["configPath"] = s.path();
  o["connect"] = s.connect().state().toJsonValue();
  o["defaultServerUrl"] = defaultServerURL;
  o["defaultTunnelId"] = defaultTunnelID();
  auto draft = loadDraft(s.draftPath());
  json::value draftValue = nullptr;
  // The draft goes through its text form and back so that it is nested as an object rather than as
  // a string.
  if (draft) parseJson(encodeDraft(*draft), draftValue);
  o["draft"] = draftValue;
  auto issues = cfg ? validateConfig(*cfg) : std::vector<configIssue>{};
  o["issues"] = issues.empty() ? json::value(nullptr) : issuesJson(issues);
  o["loadError"] = loadError;
  auto lines = recentLogs.snapshot();
  o["logs"] = stringList(lines, lines.empty());
  o["restart"] = s.restart().toJsonValue();
  o["scriptRunnerSupported"] = true;
  o["service"] = service.toJsonValue();
  o["serviceInstall"] = true;
  o["status"] = getStatus().toJsonValue();
  return sortedKeysObject(std::move(o));
}

asio::awaitable<ApiAnswer> handleState(setupServer& s) {
  // The lambda below writes to this local, which stays alive in the coroutine while the work is
  // awaited.
  json::value state;
  // The service manager and the files are asked off the I/O threads.
  co_await runOffIoThread([&] { state = stateJson(s); });
  co_return writeJSON(state);
}

asio::awaitable<ApiAnswer> handleSaveDraft(setupServer& s, const std::string& body) {
  setupDraft d;
  if (!decodeDraft(body, d)) co_return invalidRequest();
  Error err;
  co_await runOffIoThread([&] { err = writeFileAtomic(s.draftPath(), encodeDraft(d)); });
  if (err) co_return writeJSON(json::object{{"message", err.text()}, {"ok", false}});
  co_return writeJSON(json::object{{"ok", true}});
}

asio::awaitable<ApiAnswer> handleCheckTarget(const std::string& body, std::shared_ptr<CancelScope> gone) {
  json::object o;
  std::string address;
  bool tls = false;
  if (!bodyObject(body, o)) co_return invalidRequest();
  JsonReader r(o);
  if (r.get("address", address) || r.get("tls", tls)) co_return invalidRequest();
  TargetCheck check = co_await checkTarget(gone, std::string(trimSpace(address)), tls);
  co_return writeJSON(json::object{{"message", check.message}, {"ok", check.reachable}});
}

asio::awaitable<ApiAnswer> handleTestServer(setupServer& s, const std::string& body,
                                            std::shared_ptr<CancelScope> gone) {
  json::object o;
  std::string url, key;
  if (!bodyObject(body, o)) co_return invalidRequest();
  JsonReader r(o);
  if (r.get("serverUrl", url) || r.get("apiKey", key)) co_return invalidRequest();
  const std::string serverURL = normalizeServerURL(url);
  std::string apiKey(trimSpace(key));
  // An empty key means the saved one, and that is used only if it was saved for this same server.
  // A changed address therefore needs the key to be typed again.
  if (apiKey.empty()) co_await runOffIoThread([&] { apiKey = storedAPIKeyFor(s.path(), serverURL); });
  if (apiKey.empty()) co_return writeJSON(json::object{{"message", "Enter the API key first."}, {"ok", false}});
  logf("Setup page: testing the connection to {}", serverURL);
  // The probe is bound to the request's own scope and to a limit of 20 seconds.
  LimitedScope limit(gone, co_await asio::this_coro::executor, std::chrono::seconds(20));
  ProbeResult probe = co_await probeServer(limit.scope(), serverURL, apiKey);
  co_return writeJSON(json::object{{"message", probe.message}, {"ok", probe.ok}, {"serverUrl", serverURL}});
}

asio::awaitable<ApiAnswer> handleSave(setupServer& s, const std::string& body) {
  json::object o;
  if (!bodyObject(body, o)) co_return invalidRequest();
  JsonReader r(o);
  Config cfg;
  std::optional<std::vector<setupTarget>> rows;
  for (Error err : {r.get("tunnelId", cfg.TunnelID), r.get("serverUrl", cfg.ServerURL), r.get("apiKey", cfg.APIKey),
                    r.get("enableScriptRunner", cfg.EnableScriptRunner)}) {
    if (err) co_return invalidRequest();
  }
  if (!readTargets(r, rows)) co_return invalidRequest();

  bool installed = false;
  // Whether the service is installed decides both the key lookup here and the way the
  // configuration is applied below, so it is asked once and kept. With the service installed, an
  // empty key is not filled in from the file.
  co_await runOffIoThread([&] {
    installed = readServiceSnapshot().Installed;
    if (trimSpace(cfg.APIKey).empty() && !installed) cfg.APIKey = storedAPIKeyFor(s.path(), normalizeServerURL(cfg.ServerURL));
  });
  std::vector<configIssue> issues;
  for (const auto& row : rows.value_or(std::vector<setupTarget>{})) {
    std::string name(trimSpace(row.Name));
    // Rows left wholly blank are ignored. A row with an address but no name is kept under the
    // empty name for validateConfig to see.
    if (name.empty() && trimSpace(row.Address).empty()) continue;
    // Duplicates must be caught here, because the map keeps only the last address and
    // validateConfig would see a single target. Names are compared after trimming, so "db" and "
    // db " clash.
    if (cfg.Targets.count(name)) issues.push_back({"targets", name, "is used twice. Each target needs its own name."});
    cfg.Targets[name] = row.Address;
  }
  normalizeConfig(cfg);
  for (auto& issue : validateConfig(cfg)) issues.push_back(std::move(issue));
  if (!issues.empty()) co_return writeJSON(json::object{{"issues", issuesJson(issues)}, {"ok", false}});

  if (installed) {
    // begin() claims the single connect attempt and fails while another one runs. It comes after
    // validation, so a rejected form does not hold the claim.
    if (!s.connect().begin()) {
      co_return writeJSON(json::object{
          {"issues", issuesJson({{"gateway", "", "this computer is already connecting. Wait until it finishes."}})},
          {"ok", false}});
    }
    co_await runOffIoThread([&] { removeDraft(s); });
    startConnect(s, encodeInstallToken(cfg));
    co_return writeJSON(json::object{{"installing", true}, {"ok", true}});
  }
  Error err;
  co_await runOffIoThread([&] {
    // Saving comes first: if it fails, the draft is kept and runner.start is not reached.
    if ((err = saveConfig(s.path(), cfg))) return;
    logf("Configuration saved to {}", s.path());
    removeDraft(s);
    runner.start(cfg);  // stops a running gateway first and waits for it
  });
  if (err) {
    co_return writeJSON(json::object{{"issues", issuesJson({{"file", "", err.text()}})}, {"ok", false}});
  }
  co_return writeJSON(json::object{{"configPath", s.path()}, {"ok", true}});
}

asio::awaitable<ApiAnswer> handleConnect(setupServer& s, const std::string& body) {
  json::object o;
  std::string token;
  if (!bodyObject(body, o)) co_return invalidRequest();
  if (JsonReader(o).get("token", token)) co_return invalidRequest();
  // The body is checked before the attempt is claimed, since after an early return nothing would
  // finish it.
  if (!s.connect().begin()) {
    co_return writeJSON(
        json::object{{"message", "This computer is already connecting. Wait until it finishes."}, {"ok", false}});
  }
  startConnect(s, token);
  // This says only that the attempt was started. The token is not checked here, so a bad one shows
  // up later in the "connect" part of the state.
  co_return writeJSON(json::object{{"ok", true}});
}

}  // namespace

ApiAnswer writeJSON(const json::value& v) { return {200, "application/json", toJson(v) + "\n"}; }

ApiAnswer wordAnswer(int status, std::string word) { return {status, "text/plain; charset=utf-8", word + "\n"}; }

// The address is compared as exact text, so callers pass it normalised. An unreadable file and a
// key for another server both give an empty result.
std::string storedAPIKeyFor(const std::string& path, const std::string& serverURL) {
  Config cfg;
  if (loadConfig(path, cfg) || cfg.ServerURL != serverURL) return "";
  return cfg.APIKey;
}

// Lowers ASCII capitals and turns each run of other characters into one dash, so "My.PC (2)"
// becomes "my-pc-2". Dashes in the name itself are kept, so "a--b" stays as it is. The bytes of a
// non-ASCII letter form a single run.
std::string tunnelIDFromHostName(std::string_view host) {
  std::string out;
  bool run = false;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  size_t begin = out.find_first_not_of('-');
  // Nothing but dashes, or an empty name, gives no ID. Past this point a character other than a
  // dash exists, so the search for the last one below succeeds.
  if (begin == std::string::npos) return "";
  return out.substr(begin, out.find_last_not_of('-') - begin + 1);
}

std::string defaultTunnelID() {
  // The zeroed buffer is offered one byte short, so the name ends in a zero byte even if it is cut
  // off.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return tunnelIDFromHostName(host);
}

// Method, path and body are taken by value because handlers hold references to the body across
// suspensions; it lives in this coroutine until the awaited handler returns. A known path with
// another method also ends in 404.
asio::awaitable<ApiAnswer> routeApi(setupServer& s, std::string method, std::string path, std::string body,
                                    std::shared_ptr<CancelScope> gone) {
  if (path == "/api/state" && method == "GET") co_return co_await handleState(s);
  if (path == "/api/check-target" && method == "POST") co_return co_await handleCheckTarget(body, gone);
  if (path == "/api/test-server" && method == "POST") co_return co_await handleTestServer(s, body, gone);
  if (path == "/api/save" && method == "POST") co_return co_await handleSave(s, body);
  if (path == "/api/connect" && method == "POST") co_return co_await handleConnect(s, body);
  if (path == "/api/draft" && method == "POST") co_return co_await handleSaveDraft(s, body);
  if (path == "/api/draft" && method == "DELETE") {
    co_await runOffIoThread([&] { removeDraft(s); });
    co_return writeJSON(json::object{{"ok", true}});
  }
  co_return wordAnswer(404, "not found");
}

}  // namespace cv
