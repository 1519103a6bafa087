#include "setup/connect.h"

#include "base/fileio.h"
#include "base/log.h"
#include "base/text.h"
#include "config/validate.h"
#include "net/io.h"
#include "os/process.h"
#include "os/tempfolder.h"
#include "service/service.h"
#include "service/servicename.h"
#include "service/token.h"
#include "tunnel/diagnose.h"
#include "tunnel/probe.h"
#include "tunnel/status.h"
#include "tunnel/targetstatus.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace cv {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(30);
constexpr auto kExitDelay = std::chrono::seconds(8);

// The folder that hands the token to the elevated copy: "token", and an
// empty "token.log" made by this user so that the log stays readable here.
// Removed with whatever is left in it when the attempt ends.
class HandOverFolder {
 public:
  HandOverFolder() = default;
  HandOverFolder(const HandOverFolder&) = delete;
  HandOverFolder& operator=(const HandOverFolder&) = delete;
  ~HandOverFolder() { remove(); }

  Error create(const std::string& token) {
    if (Error err = makeTempFolder("corvellan-gateway-install-", path_)) return err;
    Error err = createPrivateFile(tokenFile(), token);
    if (!err) err = createPrivateFile(tokenFile() + ".log", "");
    if (err) remove();
    return err;
  }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  std::string tokenFile() const { return utf8Text(utf8Path(path_) / "token"); }

 private:
  std::string path_;
};

void setPhase(ConnectRecord& record, const std::string& phase) {
  record.update([&](connectProgress& p) { p.Phase = phase; });
}

// Phase and message change in one update, so a reader never sees "failed" with an older message.
// The tunnel ID and targets already recorded stay.
void fail(ConnectRecord& record, const std::string& message) {
  logf("Setup page: not connected: {}", message);
  record.update([&](connectProgress& p) {
    p.Phase = "failed";
    p.Message = message;
  });
}

// The installed service runs the gateway from now on: this program ends in
// a few seconds, so that the page can still show the result.
void exitSoon() {
  auto waitAndExit = [] {
    std::this_thread::sleep_for(kExitDelay);
    exitProcess(0);
  };
  try {
    std::thread(waitAndExit).detach();
  } catch (const std::system_error&) {
    waitAndExit();  // no thread to spare: this attempt's own thread waits
  }
}

// "YYYY/MM/DD HH:MM:SS " at the start of `line`.
bool hasLogTimestamp(std::string_view line) {
  // A 'd' stands for one digit; other characters must match themselves. The shape is 20 characters
  // long, the same number that installLogLines cuts off.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for the negative values a plain char can
    // have.
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

const Error& errApprovalDeclined() {
  static const Error err = Error::make("administrator approval declined");
  return err;
}

std::vector<std::string> installLogLines(const std::string& path) {
  std::vector<std::string> lines;
  Error opened;
  int fd = openForReading(path, opened);
  if (fd < 0) return lines;
  std::string text;
  Error err = readAtMost(fd, path, std::numeric_limits<size_t>::max(), text);
  ::close(fd);
  if (err) return lines;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (hasLogTimestamp(line)) line.remove_prefix(20);
    line = trimSpace(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

InstallOutcome installOutcome(int exitCode, const std::vector<std::string>& lines) {
  if (exitCode != 0) {
    return {"failed", lines.empty() ? fmt::format("The installation stopped with exit code {}.", exitCode)
                                    : lines.back()};
  }
  InstallOutcome out{"started", ""};
  for (const auto& line : lines) {
    if (startsWith(line, kStartupConnected)) {
      out.phase = "connected";
    } else if (startsWith(line, kStartupUnreachable)) {
      std::string_view why = trimSpace(std::string_view(line).substr(kStartupUnreachable.size()));
      out.phase = "unreachable";
      // Keeps only the reason: "timed out Logs: x" becomes "timed out". Without " Logs: ", find
      // returns npos and substr keeps the whole text.
      out.message = why.substr(0, why.find(" Logs: "));
    }
  }
  return out;
}

void connectWithToken(ConnectRecord& record, const std::string& configPath, const std::string& token) {
  Config cfg;
  if (parseInstallToken(token, cfg)) {
    return fail(record, "This code does not work. Copy the whole code from corvellan again.");
  }
  if (auto issues = validateConfig(cfg); !issues.empty()) {
    return fail(record, "The code has these problems:\n" + formatIssues(issues));
  }
  record.update([&](connectProgress& p) {
    p.TunnelID = cfg.TunnelID;
    p.ScriptRunner = cfg.EnableScriptRunner;
  });
  logf("Setup page: connecting gateway {} to {}", quote(cfg.TunnelID), serverHostPort(cfg.ServerURL));
  ProbeResult probe = probeServerWithin(kProbeLimit, cfg.ServerURL, cfg.APIKey);
  if (!probe.ok) return fail(record, probe.message);
  auto targets = runBlocking(checkTargets(cfg, {}));
  record.update([&](connectProgress& p) { p.Targets = std::move(targets); });

  HandOverFolder folder;
  if (Error err = folder.create(token)) return fail(record, "Cannot prepare the installation: " + err.text());

  // The gateway of this program gives way to the service; it comes back
  // with the saved configuration when the installation fails.
  Config saved;
  std::optional<Config> previous;
  if (!loadConfig(configPath, saved)) previous = std::move(saved);
  const bool restartPrevious = previous && getStatus().State != "stopped";
  runner.stop();
  // The folder goes before the record says how the attempt ended.
  auto failAndRestore = [&](const std::string& message) {
    folder.remove();
    if (restartPrevious) runner.start(*previous);
    fail(record, message);
  };

  setPhase(record, "approval");
  int exitCode = 0;
  Error err = runElevatedInstall(folder.tokenFile(), [&] { setPhase(record, "installing"); }, exitCode);
  if (err.is(errApprovalDeclined())) {
    return failAndRestore(approvalDeclinedMessage());
  }
  if (err.is(errNoPkexec())) return failAndRestore(err.text());
  if (err) return failAndRestore("Cannot start the installation: " + err.text());

  InstallOutcome outcome = installOutcome(exitCode, installLogLines(folder.tokenFile() + ".log"));
  if (outcome.phase == "failed") return failAndRestore(outcome.message);
  logf("Setup page: installed the {} service. This window closes in a few seconds.", quote(kServiceName));
  folder.remove();
  record.update([&](connectProgress& p) {
    p.Phase = outcome.phase;
    p.Message = outcome.message;
  });
  exitSoon();
}

}  // namespace cv
