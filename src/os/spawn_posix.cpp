#include "os/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cv {

namespace {

// The copy made by dup2 does not inherit close-on-exec, so a pipe end opened with O_CLOEXEC still
// reaches the child under the number `to`.
void redirect(posix_spawn_file_actions_t* actions, int from, int to, int nullMode) {
  if (from < 0) {
    posix_spawn_file_actions_addopen(actions, to, "/dev/null", nullMode, 0);
  } else {
    posix_spawn_file_actions_adddup2(actions, from, to);
  }
}

// Folders can carry the execute bit too, hence the test for a regular file; stat follows symbolic
// links.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findOnPath(std::string_view program) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  // `<=` lets the last entry through: for "/usr/bin:/bin" the starts are 0 and 9, then 14 exceeds
  // the size of 13. An empty PATH makes one round with an empty entry, which is skipped.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string_view dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = (std::filesystem::path(dir) / program).string();
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

Error spawnProcess(const SpawnOptions& options, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The outputs first: a capture file may itself have number 0.
  redirect(&actions, options.stdoutFd, STDOUT_FILENO, O_WRONLY);
  redirect(&actions, options.stderrFd, STDERR_FILENO, O_WRONLY);
  redirect(&actions, options.stdinFd, STDIN_FILENO, O_RDONLY);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  // Has to come after the redirections, whose source descriptors are usually 3 or higher and would
  // already be closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);  // the gateway ignores SIGPIPE; its children should not
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == SpawnOptions::Group::kNewGroup) {
    // Group 0 means a new group whose ID is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (options.group == SpawnOptions::Group::kNewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> words;
  words.reserve(options.args.size() + 1);
  words.push_back(options.program);
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must stay unchanged until the spawn
  // call.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : options.env) {
      size_t eq = extra.find('=');
      // Compares names with their "=": the extra "PATH=/x" replaces "PATH=/bin" but leaves
      // "PATHEXT=..." alone.
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(extra).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) envp.push_back(*e);
  }
  std::vector<std::string> extras = options.env;
  for (auto& extra : extras) envp.push_back(extra.data());
  envp.push_back(nullptr);

  pid = -1;
  int rc = options.searchPath
               ? posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return errnoError(rc, "fork/exec " + options.program);
  return {};
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}


Error runProgram(SpawnOptions options, std::chrono::milliseconds limit, ProgramResult& result) {
  result = {};
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return errnoError(errno, "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return errnoError(e, "pipe");
  }
  options.stdinFd = -1;
  options.stdoutFd = out[1];
  options.stderrFd = err[1];
  pid_t pid = -1;
  // The parent's write ends are closed right after this call; while they were open, the reads
  // below would never see end of file.
  Error started = spawnProcess(options, pid);
  ::close(out[1]);
  ::close(err[1]);
  if (started) {
    ::close(out[0]);
    ::close(err[0]);
    return started;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  bool killed = false;
  // A finished stream gets descriptor -1, which poll ignores, so the other one can go on alone.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so 0.4 ms counts as expired; a limit of 0 kills
    // the program at once.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      // A hangup also sets revents, and the read of 0 bytes that follows closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[16384];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      // With 1040000 bytes held, a read of 16384 adds only the 8576 that still fit. Reading goes
      // on past the cap and drops the rest, so the child does not block on a full pipe.
      size_t room = ProgramResult::kMaxCapture - std::min(sinks[i]->size(), ProgramResult::kMaxCapture);
      sinks[i]->append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = waitForExit(pid);
  if (killed) {
    return Error::make(options.program + " did not end within " + std::to_string(limit.count() / 1000) + " seconds");
  }
  // The test for a negative status keeps waitForExit's -1 away from the wait macros.
  result.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {};
}

}  // namespace cv
