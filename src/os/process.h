// Ending the process: the fatal message with its "Press Enter" pause, the
// last-resort handlers for internal failures, and the shared line queue over
// standard input.
#pragma once

#include "base/error.h"
#include "base/fileio.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Set by exitWithError before anything else; a consumer of stdinLines that
// receives a line while it is set ends the process with code 1.
extern std::atomic<bool> exiting;
// No person at the console: exitWithError does not wait for Enter.
extern std::atomic<bool> unattendedInstall;

// Flushes standard output and ends the process at once with `code`, without
// running destructors while other threads may still use the objects. The
// cleanups registered with atProcessExit run first.
[[noreturn]] void exitProcess(int code);

// Runs `cleanup` once when the process ends through exitProcess (and so
// through exitWithError and a stop request), the latest registered first.
// A cleanup must be quick and must not end the process itself.
void atProcessExit(std::function<void()> cleanup);

// Logs `message` as one entry, waits for Enter when the process owns its
// terminal (and the install is not unattended), and exits with code 1.
[[noreturn]] void exitWithError(std::string_view message);

// Standard input, output and error carry bytes unchanged: on Windows the C
// library would write each line feed as CR LF and read CR LF as one. Nothing
// to do on Linux.
void binaryStandardStreams();

// Makes writes to a closed pipe or socket (standard error included) fail with
// an error instead of ending the process.
void ignoreBrokenPipes();

// Raises the soft limit on open files to the hard limit, since every tunnel
// holds two sockets. Returns the soft limit in force afterwards (-1 when the
// system does not tell). Windows has no such limit: nothing is raised there,
// and the result is -1.
long raiseOpenFileLimit();
// The soft limit on open files in force (-1 when the system does not tell,
// and always on Windows).
long openFileLimit();

// The full path of the running program file, or nothing when the system
// cannot tell.
std::optional<std::string> executablePath();

// Installs the last-resort handlers: std::terminate (an exception that no
// code catches) and, on Linux, the fatal signals SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT, which run on an alternate signal stack so that a stack
// overflow is reported too; on Windows an unhandled-exception filter, with
// stack kept for it on each guarded thread. Each ends in "The gateway stopped because of an internal
// error: ..." with a stack trace. Called once, early in main.
void armPanicHandlers();

// Runs `task` on the calling thread; an exception escaping it ends the program
// through exitOnPanic. Use it at the top of every long-lived task (the
// gateway task). It also prepares the thread for the crash handler.
void runGuarded(const std::function<void()>& task);

// Runs `task` guarded (as runGuarded) on a new thread that nobody joins,
// for long blocking work; an error when no thread can be had.
Error startGuardedThread(std::function<void()> task);

// Ends the program for an internal failure caught elsewhere (for example an
// exception handed to a coroutine's completion handler).
[[noreturn]] void exitOnPanic(std::exception_ptr failure);

// The calling thread's stack, one frame per line, leaving out `skip` frames
// below the caller.
std::string stackTrace(int skip = 0);

// An unbuffered queue of lines: send() returns only once a receiver has taken
// the line. Several receivers may wait; each line goes to exactly one.
class LineQueue {
 public:
  // False when the queue was closed before the line was taken.
  bool send(std::string line);
  // Wakes every receiver; later receives return nothing.
  void close();
  // The next line, or nothing once the queue is closed.
  std::optional<std::string> receive();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

// Reads `fd` through a 4096-byte buffer and sends each line, trimmed of white
// space at both ends, to `queue`; closes the queue when the input ends or a
// read fails. Text after the last line break is not sent.
void readLines(int fd, LineQueue& queue);

// The process-wide queue of standard-input lines. The first call starts the
// one reader thread; every call returns the same queue.
LineQueue& stdinLines();

}  // namespace cv
