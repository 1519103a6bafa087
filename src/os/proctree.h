// A started interpreter whose whole process tree can be killed. It leads a
// process group of its own, and it and everything it starts carry a mark in
// their environment that names the run; what leaves the group (setsid) or
// loses its parent is still found by the mark, or as a descendant.
#pragma once

#include "base/error.h"
#include "base/cancel.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cv {

class childProcess {
 public:
  struct Options {
    std::string program;            // full path
    std::vector<std::string> args;  // without the program name
    int outputFd = -1;              // standard output and standard error
    std::string workDir;            // empty: the current folder
  };

  // Starts the program with standard input from the null device and the
  // gateway's environment; its end is collected on a thread of its own.
  static Error start(const Options& options, std::shared_ptr<childProcess>& out);

  int pid() const { return pid_; }
  // Fires once the process has ended and was collected.
  OneShot& ended() { return ended_; }
  // After ended(): the exit code, or -1 when a signal ended the process
  // (then `signal` names it).
  int exitCode() const;
  int signal() const;

  // The cancel action: kills the interpreter, its group, and every process
  // that descends from it or carries its run's mark.
  void killWithChildren();
  // Kills every process that any run of this program started and that still
  // runs, also after its interpreter ended. Nothing else is touched.
  static void killAllTrees();
  // Kills the interpreter alone.
  void terminate();

  childProcess() = default;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

 private:
  void collect();

  int pid_ = -1;
  std::string mark_;  // the value of the run's environment mark
  // Held while signalling and while collecting, so that no signal can reach a
  // process number that was already given back to the system.
  mutable std::mutex mu_;
  bool collected_ = false;
  int status_ = 0;
  OneShot ended_;
};

}  // namespace cv
