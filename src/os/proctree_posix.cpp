#include "os/proctree.h"

#include "os/spawn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <system_error>
#include <thread>

namespace cv {

namespace {

constexpr std::string_view kMarkName = "CORVELLAN_GATEWAY_SCRIPT_RUN=";

// The mark of this program's runs: its own process id, then a run number.
std::string markPrefix() { return std::to_string(::getpid()) + "."; }

std::atomic<uint64_t> nextRun{1};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string readSmallFile(const std::string& path, size_t limit) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (ssize_t n; out.size() < limit && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Whether the environment block (entries ended by NUL) holds the mark with a
// value equal to `value`, or starting with it when `prefix`.
bool hasMark(std::string_view environ, std::string_view value, bool prefix) {
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    if (end == std::string_view::npos) end = environ.size();
    std::string_view entry = environ.substr(at, end - at);
    if (entry.substr(0, kMarkName.size()) == kMarkName) {
      std::string_view v = entry.substr(kMarkName.size());
      if (prefix ? v.substr(0, value.size()) == value : v == value) return true;
    }
    at = end + 1;
  }
  return false;
}

// Kills, in passes until one finds nothing, every process that carries the
// mark (`value`, or any value starting with it when `prefix`) or descends
// from `root` (when above 0). Blocking: reads /proc.
void sweep(std::string_view value, bool prefix, int root) {
  const pid_t self = ::getpid();
  for (int pass = 0; pass < 5; ++pass) {
    std::map<int, int> parentOf;
    std::set<int> doomed;
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
      if (!allDigits(e->d_name)) continue;
      int pid = std::atoi(e->d_name);
      if (pid == self) continue;
      std::string stat = readSmallFile(std::string("/proc/") + e->d_name + "/stat", 4096);
      // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
      size_t close = stat.rfind(')');
      int ppid = 0;
      if (close != std::string::npos) sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
      parentOf[pid] = ppid;
      if (hasMark(readSmallFile(std::string("/proc/") + e->d_name + "/environ", 1 << 20), value, prefix)) {
        doomed.insert(pid);
      }
    }
    ::closedir(dir);
    if (root > 0) {
      for (const auto& [pid, ppid] : parentOf) {
        for (int p = ppid, depth = 0; p > 1 && depth < 4096; p = parentOf.count(p) ? parentOf[p] : 0, ++depth) {
          if (p == root) {
            doomed.insert(pid);
            break;
          }
        }
      }
    }
    if (doomed.empty()) return;
    for (int pid : doomed) ::kill(pid, SIGKILL);
  }
}

}  // namespace

Error childProcess::start(const Options& options, std::shared_ptr<childProcess>& out) {
  std::string mark = markPrefix() + std::to_string(nextRun.fetch_add(1));
  SpawnOptions spawn;
  spawn.env = {std::string(kMarkName) + mark};
  spawn.program = options.program;
  spawn.args = options.args;
  spawn.stdoutFd = options.outputFd;
  spawn.stderrFd = options.outputFd;
  spawn.workDir = options.workDir;
  spawn.group = SpawnOptions::Group::kNewGroup;
  pid_t pid = -1;
  if (Error err = spawnProcess(spawn, pid)) return err;

  auto child = std::make_shared<childProcess>();
  child->pid_ = pid;
  child->mark_ = std::move(mark);
  try {
    std::thread([child] { child->collect(); }).detach();
  } catch (const std::system_error& e) {
    child->killWithChildren();
    waitForExit(pid);
    return Error::make(std::string("cannot wait for the script: ") + e.what());
  }
  out = std::move(child);
  return {};
}

void childProcess::collect() {
  // Wait without collecting: until the status is taken, the process number
  // stays ours and the kill actions can still use it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    status_ = waitForExit(pid_);
    collected_ = true;
  }
  ended_.fire();
}

int childProcess::exitCode() const {
  std::lock_guard lock(mu_);
  if (!collected_ || status_ == -1 || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

int childProcess::signal() const {
  std::lock_guard lock(mu_);
  if (!collected_ || status_ == -1 || !WIFSIGNALED(status_)) return 0;
  return WTERMSIG(status_);
}

void childProcess::killWithChildren() {
  // The lock keeps the interpreter uncollected, so its number stays ours.
  std::lock_guard lock(mu_);
  if (collected_) {
    sweep(mark_, false, 0);
    return;
  }
  // Descendants first, while they still name the interpreter as their
  // ancestor; then the group, for anything started meanwhile.
  sweep(mark_, false, pid_);
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void childProcess::killAllTrees() { sweep(markPrefix(), true, 0); }

void childProcess::terminate() {
  std::lock_guard lock(mu_);
  if (!collected_) ::kill(pid_, SIGKILL);
}

}  // namespace cv
