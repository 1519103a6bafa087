#include "desktop/desktop.h"

#include "base/buildinfo.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/log.h"
#include "base/modes.h"
#include "base/text.h"
#include "config/validate.h"
#include "os/process.h"
#include "os/signals.h"
#include "script/run.h"
#include "script/engines.h"
#include "service/token.h"
#include "tunnel/diagnose.h"

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <unistd.h>

namespace cv {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Removes the configuration file; a file that is already gone is no error.
Error removeConfigFile(const std::string& path) {
  Error err = removeFile(path);
  if (err.sys() == errnoCode(ENOENT)) return {};
  return err;
}

Error writeStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      return errnoError(e, "write /dev/stdout");
    }
    // Treated as an error, since retrying a write that makes no progress could loop forever.
    if (n == 0) return Error::make("write /dev/stdout: short write");
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

desktopEvent event(std::string type) {
  desktopEvent e;
  e.Type = std::move(type);
  return e;
}

desktopEvent connectError(std::string message) {
  desktopEvent e = event("connectError");
  e.Message = std::move(message);
  return e;
}

}  // namespace

std::string encodeDesktopEvent(const desktopEvent& e) {
  json::object o;
  o["type"] = e.Type;
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  text("state", e.State);
  text("message", e.Message);
  text("id", e.ID);
  if (!e.Engines.empty()) o["engines"] = stringList(e.Engines);
  text("tunnelId", e.TunnelID);
  text("serverUrl", e.ServerURL);
  if (!e.Targets.empty()) {
    json::array targets;
    for (const auto& t : e.Targets) targets.push_back(json::object{{"name", t.Name}, {"address", t.Address}});
    o["targets"] = std::move(targets);
  }
  // JSON escapes line feeds inside strings, so a message of several lines still travels as one
  // line.
  return toJson(o) + "\n";
}

std::vector<desktopTarget> desktopTargets(const Config& cfg) {
  std::vector<desktopTarget> out;
  for (const auto& name : sortedKeys(cfg.Targets)) out.push_back({name, cfg.Targets.at(name)});
  return out;
}

Error decodeDesktopCommand(std::string_view line, desktopCommand& out) {
  json::value v;
  if (Error err = parseJson(line, v)) return err;
  desktopCommand cmd;
  if (v.is_object()) {
    JsonReader r(v.get_object());
    // All three members are read before the loop starts; the first error in the order type, token,
    // id is the one returned.
    for (Error err : {r.get("type", cmd.Type), r.get("token", cmd.Token), r.get("id", cmd.ID)}) {
      if (err) return err;
    }
  } else if (!v.is_null()) {
    return Error::make("not a command object");
  }
  // Assigned only on success, so a failed decode leaves the caller's command as it was.
  out = std::move(cmd);
  return {};
}

Error readCommandLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& handle) {
  const Error tooLong = Error::make(fmt::format("a line of standard input is longer than {} bytes", maxLine));
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle(line);
  };
  std::string pending;
  pending.reserve(kReadChunk);
  auto chunk = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd, chunk.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      return errnoError(e, "read /dev/stdin");
    }
    if (n == 0) {
      if (pending.size() > maxLine) return tooLong;
      if (!pending.empty()) deliver(pending);
      return {};
    }
    size_t from = pending.size();  // the bytes before hold no line feed
    pending.append(chunk.get(), static_cast<size_t>(n));
    // With "ab" pending and "c\nde\nf" read, the search starts at 2 and finds the line feed at 3,
    // which delivers "abc". It goes on from 4, delivers "de", and "f" stays pending for the next
    // read.
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = start) {
      // The limit counts a carriage return but not the line feed: with maxLine 5, "abcde\n" passes
      // and "abcde\r\n" is too long.
      if (nl - start > maxLine) return tooLong;
      // The view points into pending, which changes after this loop, so the handler must copy what
      // it wants to keep.
      deliver(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // Stops a line that never ends from growing the buffer: between reads it holds at most maxLine
    // bytes.
    if (pending.size() > maxLine) return tooLong;
  }
}

desktopBridge::desktopBridge(Writer out, std::string configPath, std::string serverURL)
    : out_(std::move(out)), configPath_(std::move(configPath)), serverURL_(std::move(serverURL)) {}

void desktopBridge::emit(const desktopEvent& e) {
  std::string line = encodeDesktopEvent(e);
  Error err;
  {
    // Status events and command replies may come from different threads, and writeStdout may need
    // several writes for one line. The lock keeps those writes together; it is released before
    // logging.
    std::lock_guard lock(outMu_);
    err = out_(line);
  }
  if (err) logf("Cannot write to the desktop app: {}", err.text());
}

void desktopBridge::emitConfigured(const Config& cfg) {
  desktopEvent e = event("configured");
  e.TunnelID = cfg.TunnelID;
  e.Targets = desktopTargets(cfg);
  emit(e);
}

void desktopBridge::startFromConfig() {
  Config cfg;
  Error err = loadConfig(configPath_, cfg);
  if (err.is(errConfigMissing)) {
    // Having no file is a normal state, so the application gets an empty "configured" event and
    // "stopped" rather than an error.
    emit(event("configured"));
    setStatus("stopped", kNotConnected);
    return;
  }
  std::optional<Config> loaded;
  if (!err) loaded = cfg;
  if (std::string problem = configProblem(loaded, err); !problem.empty()) {
    emit(event("configured"));
    setStatus("error", problem);
    return;
  }
  emitConfigured(cfg);
  runner.start(cfg);
}

std::string desktopBridge::configProblem(const std::optional<Config>& cfg, const Error& err) const {
  // The cv:: is required, because the member of the same name hides the free function. After this
  // call only target-level issues can be left for the check below.
  if (std::string problem = cv::configProblem(configPath_, cfg, err); !problem.empty()) return problem;
  const Config c = cfg.value_or(Config{});
  // Unlike a console run, a target-level issue refuses the configuration too.
  if (auto issues = validateConfig(c); !issues.empty()) {
    return "The gateway code is not valid:\n" + formatIssues(issues);
  }
  if (c.ServerURL != serverURL_) {
    return fmt::format("This gateway code is for {}, but this app uses {}. Create the code in the corvellan this app "
                       "shows.",
                       serverHostPort(c.ServerURL), serverHostPort(serverURL_));
  }
  return "";
}

std::string desktopBridge::parseToken(std::string_view token, Config& out) const {
  Config cfg;
  Error err = parseInstallToken(token, cfg);
  std::optional<Config> parsed;
  if (!err) {
    // A gateway connected from the desktop application always offers the
    // script runner, whatever the code says.
    cfg.EnableScriptRunner = true;
    parsed = cfg;
  }
  // Filled even when a problem is returned, so callers must look at the text before using it.
  out = cfg;
  return configProblem(parsed, err);
}

void desktopBridge::preview(const std::string& id, std::string_view token) {
  Config cfg;
  std::string problem = parseToken(token, cfg);
  if (!problem.empty()) {
    desktopEvent e = event("preview");
    // The message marks the failure: a successful preview has none. The id comes back in both
    // cases, so the application can match the answer to its request.
    e.Message = problem;
    e.ID = id;
    emit(e);
    return;
  }
  desktopEvent e = event("preview");
  e.ID = id;
  e.Engines = desktopEngineNames();
  e.TunnelID = cfg.TunnelID;
  e.ServerURL = serverHostPort(cfg.ServerURL);
  e.Targets = desktopTargets(cfg);
  emit(e);
}

void desktopBridge::connect(std::string_view token) {
  Config cfg;
  if (std::string problem = parseToken(token, cfg); !problem.empty()) {
    emit(connectError(problem));
    return;
  }
  {
    // The running gateway is marked replaced in the same step as the file
    // is written, so that a removal it reports now cannot delete the new file.
    std::lock_guard lock(configMu_);
    // If saving fails, the running gateway has not been cancelled yet and carries on with its old
    // configuration.
    if (Error err = saveConfig(configPath_, cfg)) {
      emit(connectError(err.text()));
      return;
    }
    runner.cancel();
  }
  // Sent before the start, so the application knows the new tunnel and targets before the new
  // gateway reports its status.
  emitConfigured(cfg);
  runner.start(cfg);  // stops the running gateway first and waits for it
}

void desktopBridge::disconnect() {
  // The gateway is stopped before its file goes. If the removal then fails, it stays stopped and
  // the application gets only the connectError event.
  runner.stop();
  if (Error err = removeConfigFile(configPath_)) {
    emit(connectError("Cannot remove the gateway configuration: " + err.text()));
    return;
  }
  emit(event("configured"));
  setStatus("stopped", kNotConnected);
}

void desktopBridge::handleLine(std::string_view line) {
  desktopCommand cmd;
  if (decodeDesktopCommand(line, cmd)) {
    // The log entry quotes nothing from the line, which may contain a token.
    logLine("Ignoring a message from the desktop app that is not JSON");
    return;
  }
  if (cmd.Type == "connect") {
    connect(cmd.Token);
  } else if (cmd.Type == "preview") {
    preview(cmd.ID, cmd.Token);
  } else if (cmd.Type == "disconnect") {
    disconnect();
  } else {
    logf("Ignoring unknown desktop command {}", quote(cmd.Type));
  }
}

void desktopBridge::onStatus(const gatewayStatus& status) {
  desktopEvent e = event("status");
  e.State = status.State;
  e.Message = status.Message;
  emit(e);
}

void desktopBridge::onRemoved(const CancelScope& task) {
  std::lock_guard lock(configMu_);
  if (task.cancelled()) return;  // replaced by a new code: the file is the new one
  if (Error err = removeConfigFile(configPath_)) logf("Cannot remove the gateway configuration: {}", err.text());
  // Sent while configMu_ is still held, so this empty event cannot arrive after the "configured"
  // event of a code that connect saves next.
  emit(event("configured"));
}

void desktopBridge::readCommands() {
  // Commands run one at a time, each to its end, before the next line is read.
  Error err = readCommandLines(STDIN_FILENO, kMaxCommandLine, [this](std::string_view line) { handleLine(line); });
  // A read error or an overlong line ends the process just like a normal end of input, also with
  // code 0.
  if (err) debugLog("Desktop app input ended: {}", err.text());
  runner.stop();
  stopScriptRuns(std::chrono::seconds(5));
  exitProcess(0);
}

void runDesktop(const std::string& path, const std::string& server) {
  unattendedInstall.store(true);
  desktopMode.store(true);
  std::string serverURL = normalizeServerURL(server);
  if (serverURL.empty() || !validateServerURL(serverURL).empty()) {
    exitWithError(
        fmt::format("desktop needs -server with the corvellan gateway URL, for example {}", defaultServerURL));
  }
  // Lives until the process ends: gateway tasks call into it.
  auto* bridge = new desktopBridge(writeStdout, path, std::move(serverURL));
  // The callbacks must be set before startFromConfig, which already reports a status and may start
  // the gateway.
  setStatusListener([bridge](const gatewayStatus& status) { bridge->onStatus(status); });
  setOnGatewayRemoved([bridge](const CancelScope& task) { bridge->onRemoved(task); });
  setStopAction([](int) {
    runner.stop();
    stopScriptRuns(std::chrono::seconds(5));
  });
  bridge->startFromConfig();
  bridge->readCommands();
}

}  // namespace cv
