// The one way the program starts another program, with the descriptors,
// process group and signal state a child should get, and the waits for its
// end: posix_spawn on Linux, CreateProcessW on Windows.
#pragma once

#include "base/error.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cv {

struct SpawnOptions {
  // A full path, or with `searchPath` a name looked up in the folders of PATH.
  std::string program;
  bool searchPath = false;
  std::vector<std::string> args;  // without the program name
  // Standard input, output and error: a descriptor of this process (on
  // Windows one of the C runtime), or -1 for the null device. Input is set
  // up last, so an output descriptor may be 0; an input descriptor must not
  // be 1 or 2.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::string workDir;  // empty: the current folder
  // "NAME=value" entries added to (or replacing those of) the gateway's
  // environment.
  std::vector<std::string> env;
  enum class Group {
    kInherit,     // stays in this process's group and session
    kNewGroup,    // leads a process group of its own (killed as a group)
    kNewSession,  // leads a session of its own: no controlling terminal (on
                  // Windows no console)
  };
  Group group = Group::kInherit;
};

// The first executable file named `program` in a folder of PATH; folders
// given as relative paths (or empty) are skipped, since they would name the
// current folder.
std::optional<std::string> findOnPath(std::string_view program);

// Starts the program with the gateway's environment, no descriptor but the
// three standard ones (so it holds none of the gateway's sockets), an empty
// signal mask and default signal handling. The error reads "fork/exec
// PROGRAM: reason" and carries the system error code. On Windows the
// arguments are quoted by the C runtime's rules, and the process stays known
// by its number (as a child not yet collected does on Linux) until it is
// collected by waitForExit or collectInBackground.
Error spawnProcess(const SpawnOptions& options, pid_t& pid);

// Waits for `pid` to end and collects it; its wait status (on Windows its
// exit code), or -1 when it cannot be waited for.
int waitForExit(pid_t pid);

// Collects `pid` on a thread of its own once it ends, for children nobody
// waits for. Without a thread to spare, the child stays uncollected until
// the program ends.
void collectInBackground(pid_t pid);

struct ProgramResult {
  int exitCode = -1;  // -1 when a signal ended the program
  std::string out;    // standard output, at most kMaxCapture bytes
  std::string err;    // standard error, the same
  static constexpr size_t kMaxCapture = 1 << 20;
};

// Runs a helper program (systemctl, say) to its end with standard input from
// the null device and collects what it writes; the descriptors in `options`
// are not used. A program still running after `limit` is killed and the
// error says so; an error is also returned when it cannot be started. A
// program that ends with a nonzero code is no error: see exitCode.
Error runProgram(SpawnOptions options, std::chrono::milliseconds limit, ProgramResult& result);

}  // namespace cv
