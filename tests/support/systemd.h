// A real systemd, booted as the init of a throwaway root, for end-to-end
// tests of the gateway as a service. The root is an overlay over the
// machine's own root in private pid and mount namespaces, with fresh tmpfs
// folders on /tmp and /run: what systemd and the services write there
// vanishes with it, the machine's /tmp is never seen inside. The network is
// the machine's, so loopback servers of the test are reachable from inside.
// Only basic.target boots, with timers masked, so that none of the
// machine's own services start inside. Needs root. The cgroup tree is the
// machine's too, so two roots at once would manage the same service
// cgroups: one root at a time boots on the machine, the next waits for a
// lock file (and ctest runs the tests that boot one under its lock
// "systemd-root", so that none of them waits in a test slot).
#pragma once

#include "support/process.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cvtest {

class SystemdRoot {
 public:
  // Boots and waits until the system is up ("running" or "degraded");
  // throws std::runtime_error with the last state, systemd's failed units
  // and the launcher's output when it is not within `bootLimit`.
  // The root is killed when the thread that made it ends.
  explicit SystemdRoot(std::chrono::milliseconds bootLimit = 60s);
  // Powers the system off; what does not end in time is killed by pid.
  // The scratch folder goes too.
  ~SystemdRoot();
  SystemdRoot(const SystemdRoot&) = delete;
  SystemdRoot& operator=(const SystemdRoot&) = delete;

  // Runs `argv` inside (the program is looked up on the PATH there), with
  // `stdinText` as its standard input.
  RunResult run(const std::vector<std::string>& argv, const std::string& stdinText = {},
                std::chrono::milliseconds timeout = 30s) const;

  // Starts `argv` inside without waiting for it (a server, say); ended with
  // the returned process.
  std::unique_ptr<Process> start(const std::vector<std::string>& argv) const;

  // The machine-side path of the absolute path `insidePath`, to read what
  // services wrote or to stat modes and owners.
  std::string hostPath(std::string_view insidePath) const;
  // Writes a file inside, making its parent folders.
  void writeFile(std::string_view insidePath, std::string_view content, mode_t mode = 0644) const;
  // Copies the machine's file `from` inside (the binary under test, say).
  void copyIn(const std::string& from, std::string_view insidePath, mode_t mode) const;

  // `systemctl is-active UNIT`: "active", "inactive", "failed", "activating"...
  std::string unitState(const std::string& unit) const;
  bool waitForUnitState(const std::string& unit, const std::string& state,
                        std::chrono::milliseconds timeout = 30s) const;
  // The unit's messages (journald runs in basic.target), one a line.
  std::string journal(const std::string& unit) const;

  // Machine pids of the launcher and of every process inside, systemd first.
  std::vector<pid_t> processes() const;
  // The machine's folder that holds the root while it runs.
  const std::string& scratchDir() const { return scratch_.path(); }

 private:
  // nsenter's options for running `argv` inside.
  ProcessOptions inside(const std::vector<std::string>& argv) const;
  void boot(std::chrono::milliseconds limit);
  void findSystemd();
  void shutDown() noexcept;
  // systemd still runs as the launcher's child: its pid was not reused, so
  // commands and paths through it reach this root and not the machine.
  bool running() const;
  void checkRunning() const;
  std::string diagnosis(const std::string& lastState) const;

  // Held from before the boot until the root has ended.
  struct MachineLock {
    int fd = -1;
    MachineLock();
    ~MachineLock();
  } lock_;
  TempDir scratch_;
  std::unique_ptr<Process> launcher_;  // unshare; systemd is its one child
  pid_t pid_ = -1;                     // systemd, seen from the machine
};

}  // namespace cvtest
