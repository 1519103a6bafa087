// A started interpreter and every process it starts, as one run: however a
// process detaches (its own session, a lost parent, an emptied
// environment), it still belongs to the run, a kill of the run ends it, and
// it ends when this program ends, in whatever way. On Linux a supervisor
// process holds the run (supervisor_posix.h), on Windows a Job object.
#pragma once

#include "base/error.h"
#include "base/cancel.h"

#include <chrono>
#include <cstdint>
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
    int outputFd = -1;              // standard output and standard error (on
                                    // Windows a C runtime descriptor)
    std::string workDir;            // empty: the current folder
  };

  // Starts the program with standard input from the null device and the
  // gateway's environment, leading a process group of its own; its end is
  // collected on a thread of its own. An error here means nothing started;
  // a program that cannot be started may also be reported later, by
  // startError().
  static Error start(const Options& options, std::shared_ptr<childProcess>& out);

  // Fires once the interpreter has ended (or could not start) and was
  // collected.
  OneShot& ended() { return ended_; }
  // After ended(): why the program did not run ("fork/exec PROGRAM:
  // reason"), if it did not.
  Error startError() const;
  // After ended(): the exit code, or -1 when a signal ended the process
  // (then `signal` names it). Windows exit codes are unsigned 32-bit numbers.
  int64_t exitCode() const;
  int signal() const;

  // The cancel action: kills the interpreter and every process of its run.
  // Never blocks: the kill is carried out on its own.
  void killWithChildren();
  // Kills every process that any run of this program started and that still
  // runs, also after its interpreter ended, and returns when they have ended
  // or after `limit`. Nothing else is touched.
  static void killAllTrees(std::chrono::milliseconds limit);

  childProcess();
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

 private:
  struct Watch;  // what keeps the run together: each platform's own
  void collect();
  // The runs that may still hold processes, for killAllTrees (proctree.cpp).
  static void watch(childProcess* run);
  static void unwatch(childProcess* run);

  std::unique_ptr<Watch> watch_;
  mutable std::mutex mu_;
  bool collected_ = false;
  int64_t status_ = 0;  // as the system reports the end
  Error startError_;
  OneShot ended_;
};

}  // namespace cv
