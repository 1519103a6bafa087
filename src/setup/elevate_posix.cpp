// The elevated copy that installs the service: run directly when this
// process is root, else through pkexec, which asks for an administrator's
// password (126: the prompt was dismissed; 127: not authorised or failed,
// or no authentication agent to ask with, as over SSH).
#include "setup/connect.h"

#include "base/text.h"
#include "os/console.h"
#include "os/process.h"
#include "os/spawn.h"
#include "setup/server.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cv {

namespace {

constexpr int kPollMillis = 100;
// pkexec's own complaint comes first; the copy's log is in its log file.
constexpr size_t kKeptOutput = 4096;

bool fileGone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool hasEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT: the child stays to be collected by waitForExit.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Until the child ends: reads its output (keeping the start) and calls
// `started` once the token file is gone.
std::string watchChild(pid_t pid, int out, const std::string& tokenFile, const std::function<void()>& started) {
  std::string kept;
  bool tokenTaken = false;
  pollfd p{out, POLLIN, 0};
  for (;;) {
    bool ended = hasEnded(pid);  // before the last look, so nothing is missed
    if (::poll(&p, 1, ended ? 0 : kPollMillis) > 0) {
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        kept.append(buf, std::min(static_cast<size_t>(n), kKeptOutput - std::min(kept.size(), kKeptOutput)));
        continue;
      }
      if (n == 0 || errno != EINTR) p.fd = -1;  // poll ignores it from now on
    }
    if (!tokenTaken && fileGone(tokenFile)) {
      tokenTaken = true;
      started();
    }
    if (ended) return kept;
  }
}

std::string firstLine(std::string_view text) {
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    if (!line.empty() || nl == std::string_view::npos) return escapeControls(line);
    text.remove_prefix(nl + 1);
  }
}

// When pkexec cannot ask, the same installation runs by sudo in a terminal,
// where the code is pasted.
Error cannotAsk(std::string_view why, const std::string& program) {
  return Error::wrap(std::string(why) + ", so this page cannot ask for administrator rights. Run this in a terminal "
                         "and paste the code there:\n" +
                         restartCommand({"sudo", program, "install", "-"}, RestartShell::kPosix),
                     errNoPkexec());
}

}  // namespace

const std::string& approvalDeclinedMessage() {
  static const std::string text = "The administrator password prompt was cancelled, so nothing was installed.";
  return text;
}

const Error& errNoPkexec() {
  static const Error err = Error::make("pkexec cannot ask for administrator rights");
  return err;
}

Error runElevatedInstall(const std::string& tokenFile, const std::function<void()>& started, int& exitCode) {
  auto self = executablePath();
  if (!self) return Error::make("cannot find the path of this program");
  return runElevatedInstall(*self, ::geteuid() == 0, tokenFile, started, exitCode);
}

Error runElevatedInstall(const std::string& program, bool asRoot, const std::string& tokenFile,
                         const std::function<void()>& started, int& exitCode) {
  SpawnOptions options;
  options.args = {"install", "-token-file", tokenFile};
  if (asRoot) {
    options.program = program;
  } else {
    auto pkexec = findOnPath("pkexec");
    if (!pkexec) return cannotAsk("pkexec is not installed", program);
    options.program = *pkexec;
    options.args.insert(options.args.begin(), program);
  }
  // A session of its own: a password prompt on a terminal would compete
  // with the console run's Enter listener.
  options.group = SpawnOptions::Group::kNewSession;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return errnoError(errno, "pipe");
  options.stdoutFd = out[1];
  options.stderrFd = out[1];
  pid_t pid = -1;
  Error err = spawnProcess(options, pid);
  ::close(out[1]);
  if (err) {
    ::close(out[0]);
    return err;
  }
  std::string output = watchChild(pid, out[0], tokenFile, started);
  ::close(out[0]);
  int status = waitForExit(pid);
  if (status < 0) return errnoError(errno, "wait");
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!asRoot && code == 126) return errApprovalDeclined();
  if (!asRoot && code == 127) {
    if (output.find("No authentication agent") != std::string::npos) {
      return cannotAsk("pkexec found no authentication agent to ask for the password (there is none without a "
                       "desktop session, for example over SSH)",
                       program);
    }
    std::string why = firstLine(output);
    return Error::make(why.empty() ? "pkexec was not authorised to run it (exit code 127)" : "pkexec: " + why);
  }
  exitCode = code;
  return {};
}

}  // namespace cv
