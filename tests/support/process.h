// Runs a program (usually the real gateway binary) as a child process for
// end-to-end tests: arguments, environment, working folder, standard input
// (nothing, a text, a pipe kept open, a file, or a pseudo-terminal), captured
// standard output and standard error, waits with time limits, signals by pid.
#pragma once

#include "support/tempdir.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace cvtest {

using namespace std::chrono_literals;

enum class StdinMode {
  Null,      // /dev/null
  Text,      // `stdinText`, then the end of input
  Pipe,      // a pipe kept open: writeStdin(), closeStdin()
  File,      // the file or folder `stdinPath`, opened for reading
  Terminal,  // a new pseudo-terminal: writeStdin() types into it
};

struct ProcessOptions {
  std::vector<std::string> args;                        // without the program name
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced
  std::vector<std::string> unsetEnv;                    // removed
  std::string cwd;                                      // empty: the test's own
  StdinMode stdinMode = StdinMode::Null;
  std::string stdinText;
  std::string stdinPath;
  // The child leads a new session; with StdinMode::Terminal the terminal
  // becomes its controlling terminal (as in a window opened for it alone).
  bool newSession = false;
  // The child gets SIGKILL when the thread that started it ends, so that a
  // test that crashes leaves nothing running.
  bool dieWithParent = false;
};

struct ExitStatus {
  int code = -1;    // exit code, or -1 when a signal ended the process
  int signal = 0;   // the signal that ended it, or 0
};

// The command line that starts `program`: itself, or for a Windows program
// (*.exe) Wine in the prefix that CV_TEST_WINEPREFIX names, with the
// program. For programs that start it in turn (unshare, prlimit).
std::vector<std::string> commandFor(const std::string& program);

class Process {
 public:
  // Starts `program` (through commandFor); throws std::runtime_error when it
  // cannot be started.
  Process(const std::string& program, const ProcessOptions& options);
  // Runs `body` in a forked child instead of a program (options.args and
  // options.env do not apply); the child exits with 0 when `body` returns.
  // The child keeps only standard input, output and error, and only the
  // forking thread, so `body` should not need locks that other threads of
  // the test may have held.
  Process(const std::function<void()>& body, const ProcessOptions& options);
  ~Process();  // kills a child that still runs and collects it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Standard input in Pipe or Terminal mode.
  bool writeStdin(std::string_view data);
  void closeStdin();

  // Output is collected all the time by a thread of its own, so a chatty
  // child never blocks on a full pipe while the test does something else.
  // Waits until `done(out, err)` holds for the output so far, or `timeout`
  // passes; true when it held.
  bool waitForOutput(const std::function<bool(const std::string& out, const std::string& err)>& done,
                     std::chrono::milliseconds timeout = 10s);
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);

  // Stops reading standard output until called with false, so that the
  // child's writes block once the pipe is full (stdoutCapacity() bytes).
  void holdStdout(bool hold) { holdStdout_ = hold; }
  int stdoutCapacity() const;

  // Waits for the end of the process, collecting its output; nothing when it
  // still runs after `timeout`.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = 10s);

  void kill(int signal);

  // The output collected so far.
  std::string out() const;
  std::string err() const;

 private:
  void start(const std::string& program, const std::function<void()>* body, const ProcessOptions& options);
  void collect();  // the reader thread
  // Waits up to `slice` for more output; false once both outputs are closed.
  bool awaitOutput(std::chrono::milliseconds slice);
  bool reap(bool block);

  pid_t pid_ = -1;
  int outFd_ = -1;  // owned by the reader thread while it runs
  int errFd_ = -1;
  int inFd_ = -1;  // write end of the pipe, or the terminal's master side
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;        // guarded by mu_
  std::string err_;        // guarded by mu_
  bool outputsOpen_ = false;  // guarded by mu_
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> holdStdout_{false};
  std::thread reader_;
  std::optional<ExitStatus> status_;
};

struct RunResult {
  ExitStatus status;
  bool timedOut = false;  // killed after the time limit
  std::string out;
  std::string err;
};

// Starts `program`, waits for its end (killing it after `timeout`), and
// returns its status and output.
RunResult run(const std::string& program, const ProcessOptions& options, std::chrono::milliseconds timeout = 10s);

}  // namespace cvtest
