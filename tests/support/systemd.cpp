#include "support/systemd.h"

#include "support/eventually.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cvtest {

namespace {

namespace fs = std::filesystem;

// Mounts the overlay root inside the private mount namespace and starts
// systemd in it. Every mount lives only in that namespace, so it goes with
// the last process inside and the machine never sees it. The tmpfs on /tmp
// and /run keeps systemd-tmpfiles away from the machine's files there. A
// step that fails stops the boot.
constexpr const char* kBootScript = R"(set -e
  mount -t tmpfs tmpfs "$R"; mkdir "$R/upper" "$R/work" "$R/merged"
  mount -t overlay overlay -o lowerdir=/,upperdir="$R/upper",workdir="$R/work" "$R/merged"
  mount --rbind /dev "$R/merged/dev"; mount -t proc proc "$R/merged/proc"
  mount --rbind /sys "$R/merged/sys"
  mount -t tmpfs tmpfs "$R/merged/tmp"; mount -t tmpfs tmpfs "$R/merged/run"
  exec chroot "$R/merged" env container=other /lib/systemd/systemd --system \
       --unit=basic.target systemd.mask=timers.target)";

// Text of blanks alone becomes empty: the first erase removes everything, then npos + 1 wraps to
// 0, a valid position in an empty string.
std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\n"));
  s.erase(s.find_last_not_of(" \t\n") + 1);
  return s;
}

std::string procPath(pid_t pid, std::string_view entry) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

std::vector<pid_t> childrenOf(pid_t pid) {
  // The kernel lists children per thread; this reads those of the main thread. A process that has
  // gone gives empty text and so no children.
  std::istringstream in(readFile(procPath(pid, "task/" + std::to_string(pid) + "/children")));
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

std::string pidNamespace(pid_t pid) {
  std::error_code ec;
  // The link text names the namespace, so equal texts mean a shared namespace. With `ec` a process
  // that has gone gives an empty string instead of an exception.
  return fs::read_symlink(procPath(pid, "ns/pid"), ec).string();
}

}  // namespace

SystemdRoot::MachineLock::MachineLock() {
  std::string path = (fs::temp_directory_path() / "cvtest-systemd-root.lock").string();
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) return;
  if (fd >= 0) ::close(fd);
  throw std::runtime_error("cannot lock " + path);
}

SystemdRoot::MachineLock::~MachineLock() {
  if (fd >= 0) ::close(fd);  // and with it the lock
}

SystemdRoot::SystemdRoot(std::chrono::milliseconds bootLimit) {
  try {
    boot(bootLimit);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so a half-booted system
    // has to be ended here.
    shutDown();
    throw;
  }
}

SystemdRoot::~SystemdRoot() { shutDown(); }

void SystemdRoot::boot(std::chrono::milliseconds limit) {
  ProcessOptions o;
  // --kill-child: systemd, the namespace's init, and so everything inside,
  // dies with unshare, which dies with the test.
  o.args = {"--pid", "--fork", "--kill-child", "--mount", "--propagation", "private", "sh", "-c", kBootScript};
  o.env = {{"R", scratch_.path()}};
  o.dieWithParent = true;
  launcher_ = std::make_unique<Process>("/usr/bin/unshare", o);
  // Sets pid_, which run() needs below: without it checkRunning() would throw. The boot limit
  // starts counting only after this step, which has a limit of its own.
  findSystemd();

  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string state;
  for (;;) {
    if (!running()) {
      state = "systemd has ended";
      break;
    }
    // Before systemd's own socket exists this fails: "Failed to connect to bus".
    auto r = run({"systemctl", "is-system-running"}, {}, 10s);
    // The printed word decides, not the exit code, because systemctl also exits with a failure for
    // "degraded", which is accepted here.
    state = trimmed(r.out.empty() ? r.err : r.out);
    if (state == "running" || state == "degraded") return;
    // The deadline is checked after a query, so at least one is made, and a slow one can overrun
    // the limit by its own 10 seconds.
    if (state == "maintenance" || state == "stopping" || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error(diagnosis(state));
}

void SystemdRoot::findSystemd() {
  // The forked child of unshare runs the boot script and execs systemd in
  // the end; only then is its root the overlay.
  bool found = eventually(
      [&] {
        // Ends the polling early when unshare has already exited; pid_ is still -1 then, which the
        // check after the loop turns into an exception.
        if (launcher_->wait(0ms)) return true;
        auto children = childrenOf(launcher_->pid());
        // The child is first the shell, then chroot and env, and each exec keeps its pid. Taking
        // the pid before the name is "systemd" would let commands run before the overlay is the
        // root.
        if (children.size() != 1 || trimmed(readFile(procPath(children[0], "comm"))) != "systemd") return false;
        pid_ = children[0];
        return true;
      },
      10s);
  if (!found || pid_ < 0) throw std::runtime_error(diagnosis("systemd did not start"));
}

std::string SystemdRoot::diagnosis(const std::string& lastState) const {
  std::string text = "systemd in " + scratch_.path() + " is not up: " + lastState + "\n";
  // Commands can run only while systemd lives; otherwise run() would throw here and its message
  // would replace this one.
  if (running()) {
    for (auto& argv : {std::vector<std::string>{"systemctl", "--failed", "--no-pager"},
                       std::vector<std::string>{"journalctl", "-b", "-n", "30", "--no-pager"}}) {
      auto r = run(argv, {}, 10s);
      text += r.out + r.err;
    }
  }
  return text + "launcher output:\n" + launcher_->out() + launcher_->err();
}

bool SystemdRoot::running() const {
  if (pid_ < 0) return false;
  auto children = childrenOf(launcher_->pid());
  return std::find(children.begin(), children.end(), pid_) != children.end();
}

void SystemdRoot::checkRunning() const {
  if (!running()) throw std::runtime_error("the systemd of " + scratch_.path() + " has ended");
}

void SystemdRoot::shutDown() noexcept {
  if (!launcher_) return;
  try {
    bool poweringOff = running() && run({"systemctl", "poweroff", "--no-block"}, {}, 10s).status.code == 0;
    // After an accepted poweroff the system gets 30 seconds to stop its services; without one
    // there is nothing to wait for and the kill follows at once.
    if (!launcher_->wait(poweringOff ? 30s : 0s)) {
      // When the init of a pid namespace dies, the kernel kills every process in it. running() is
      // asked again because systemd may have ended during the wait, leaving pid_ free for an
      // unrelated process.
      if (running()) ::kill(pid_, SIGKILL);
      if (!launcher_->wait(5s)) launcher_->kill(SIGKILL);
      launcher_->wait(5s);
    }
  } catch (...) {
    // ~Process kills and collects unshare all the same.
  }
  launcher_.reset();
}

ProcessOptions SystemdRoot::inside(const std::vector<std::string>& argv) const {
  checkRunning();
  ProcessOptions o;
  // Enters the pid and mount namespaces of systemd, then takes its root and working folder. The
  // root is needed too: chroot moved systemd into the overlay, and the mount namespace alone would
  // show the root from before that. The network namespace is not switched.
  o.args = {"-t", std::to_string(pid_), "-p", "-m", "-r", "-w"};
  o.args.insert(o.args.end(), argv.begin(), argv.end());
  return o;
}

std::unique_ptr<Process> SystemdRoot::start(const std::vector<std::string>& argv) const {
  return std::make_unique<Process>("/usr/bin/nsenter", inside(argv));
}

RunResult SystemdRoot::run(const std::vector<std::string>& argv, const std::string& stdinText,
                           std::chrono::milliseconds timeout) const {
  ProcessOptions o = inside(argv);
  // With empty text the command keeps the default standard input, /dev/null.
  if (!stdinText.empty()) {
    o.stdinMode = StdinMode::Text;
    o.stdinText = stdinText;
  }
  // The qualification is needed because the member run() hides the free function.
  return cvtest::run("/usr/bin/nsenter", o, timeout);
}

std::string SystemdRoot::hostPath(std::string_view insidePath) const {
  if (insidePath.empty() || insidePath[0] != '/') throw std::invalid_argument("not an absolute path");
  checkRunning();
  // For pid 4321, "/etc/a.conf" becomes "/proc/4321/root/etc/a.conf". The path is good only as
  // long as that systemd runs.
  return procPath(pid_, "root") + std::string(insidePath);
}

void SystemdRoot::writeFile(std::string_view insidePath, std::string_view content, mode_t mode) const {
  std::string to = hostPath(insidePath);
  fs::create_directories(fs::path(to).parent_path());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a write error that shows up only then, such as a full disk, is
  // caught by the check below.
  out.close();
  if (!out || ::chmod(to.c_str(), mode) != 0) throw std::runtime_error("cannot write " + to);
}

void SystemdRoot::copyIn(const std::string& from, std::string_view insidePath, mode_t mode) const {
  // readFile() returns empty text for a missing file, which would otherwise be installed as an
  // empty one.
  if (!fs::is_regular_file(from)) throw std::runtime_error("no file " + from);
  writeFile(insidePath, readFile(from), mode);
}

std::string SystemdRoot::unitState(const std::string& unit) const {
  return trimmed(run({"systemctl", "is-active", unit}, {}, 10s).out);
}

bool SystemdRoot::waitForUnitState(const std::string& unit, const std::string& state,
                                   std::chrono::milliseconds timeout) const {
  return eventually([&] { return unitState(unit) == state; }, timeout);
}

std::string SystemdRoot::journal(const std::string& unit) const {
  return run({"journalctl", "-u", unit, "--no-pager", "-o", "cat"}, {}, 10s).out;
}

std::vector<pid_t> SystemdRoot::processes() const {
  // unshare stays in the machine's pid namespace itself, so the scan below would not find it.
  std::vector<pid_t> out{launcher_->pid()};
  if (!running()) return out;
  std::string inside = pidNamespace(pid_);
  out.push_back(pid_);
  for (auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    // A process that ended during the scan has an empty namespace text and does not match.
    // Processes in a further pid namespace nested inside are not matched either.
    if (pid != pid_ && pidNamespace(pid) == inside) out.push_back(pid);
  }
  return out;
}

}  // namespace cvtest
