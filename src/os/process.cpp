#include "os/process.h"

#include "base/log.h"
#include "base/text.h"
#include "os/console.h"
#include "os/crashtext.h"
#include "os/stacktrace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <fmt/format.h>
#include <memory>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cv {

std::atomic<bool> exiting{false};
std::atomic<bool> unattendedInstall{false};
std::atomic<bool> crashWaitsForEnter{false};

namespace {

// Held while the cleanups run, so that a second exitProcess (a second stop
// request, say) waits for them instead of cutting them short.
std::mutex cleanupMu;
std::vector<std::function<void()>> cleanups;

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "module(mangled+0x1f) [0x...]" with the symbol demangled where possible.
std::string frameText(const char* symbol) {
  std::string s = symbol;
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  return s.substr(0, open + 1) + demangle(mangled.c_str()) + s.substr(plus);
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return fmt::format("{}: {}", type ? demangle(type->name()) : "exception", e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return fmt::format("exception of type {}", type ? demangle(type->name()) : "unknown");
  }
}

[[noreturn]] void onTerminate() {
  static thread_local bool reportingHere = false;
  static std::atomic<bool> reporting{false};
  if (reportingHere) std::abort();  // a failure while reporting one
  reportingHere = true;
  if (reporting.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // another thread reports, and ends the process
  }
  std::exception_ptr failure = std::current_exception();
  std::string what = failure ? describe(failure) : "std::terminate called without an active exception";
  // The stack is still the one of the throw: nothing caught the exception.
  exitWithError(fmt::format("{}{}\n{}", kInternalError, what, stackTrace(1)));
}

}  // namespace

void exitProcess(int code) {
  // A cleanup that fails ends the process through here again: at once.
  static thread_local bool cleaning = false;
  if (!cleaning) {
    cleaning = true;
    std::lock_guard lock(cleanupMu);
    while (!cleanups.empty()) {
      auto cleanup = std::move(cleanups.back());
      cleanups.pop_back();
      cleanup();
    }
  }
  flushLog();
  std::fflush(nullptr);
  std::_Exit(code);
}

void atProcessExit(std::function<void()> cleanup) {
  std::lock_guard lock(cleanupMu);
  cleanups.push_back(std::move(cleanup));
}

void exitWithError(std::string_view message) {
  exiting.store(true);
  logLine(message);
  flushLog();  // the message before the prompt
  if (ownsConsole() && !unattendedInstall.load()) {
    writeAll(STDERR_FILENO, kPressEnter);
    stdinLines().receive();  // a line, or the end of standard input
  }
  exitProcess(1);
}

void endCrashReport(CrashText& t, void* const* frames, int count) {
  t.put("\n");
  t.putFrames(frames, count);
  writeAll(STDERR_FILENO, std::string_view(t.buf, t.len));
  if (ownsConsole() && !unattendedInstall.load()) {
    writeAll(STDERR_FILENO, kPressEnter);
    crashWaitsForEnter.store(true);
    // Read Enter here; a reader thread blocked on standard input ends the
    // process itself when the line reaches it first.
    char c;
    for (long got; (got = readSome(STDIN_FILENO, &c, 1)) > 0;) {
      if (c == '\n') break;
    }
  }
  std::_Exit(1);
}

void armPanicHandlers() {
  prepareStackCapture();  // now, not in a handler
  std::set_terminate(onTerminate);
  prepareThreadForCrash();
  armCrashHandler();
}

void runGuarded(const std::function<void()>& task) {
  prepareThreadForCrash();
  try {
    task();
  } catch (...) {
    exitOnPanic(std::current_exception());
  }
}

Error startGuardedThread(std::function<void()> task) {
  try {
    std::thread([task = std::move(task)] { runGuarded(task); }).detach();
  } catch (const std::system_error& e) {
    return errnoError(e.code().value(), "start a thread");
  }
  return {};
}

void exitOnPanic(std::exception_ptr failure) {
  exitWithError(fmt::format("{}{}\n{}", kInternalError, describe(failure), stackTrace(1)));
}

std::string stackTrace(int skip) {
  void* frames[kMaxFrames];
  int n = captureFrames(frames, kMaxFrames);
  std::vector<std::string> symbols = frameSymbols(frames, n);
  std::string out;
  for (int i = skip + 1; i < n; ++i) out += fmt::format("  #{} {}\n", i - skip - 1, frameText(symbols[i].c_str()));
  return out;
}

bool LineQueue::send(std::string line) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !slot_ || closed_; });
  if (closed_) return false;
  slot_ = std::move(line);
  uint64_t ticket = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
  return taken_ >= ticket;
}

void LineQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  slot_.reset();
  cv_.notify_all();
}

std::optional<std::string> LineQueue::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
  if (!slot_) return std::nullopt;
  std::optional<std::string> line = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return line;
}

void readLines(int fd, LineQueue& queue) {
  std::string pending;
  char buf[4096];
  for (;;) {
    long n = readSome(fd, buf, sizeof buf);
    if (crashWaitsForEnter.load()) std::_Exit(1);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (!queue.send(std::string(trimSpace(std::string_view(pending).substr(from, nl - from))))) return;
    }
    pending.erase(0, from);
  }
  queue.close();
}

LineQueue& stdinLines() {
  // Lives for the whole process: the detached reader thread keeps using it.
  static LineQueue* queue = [] {
    auto* q = new LineQueue;
    try {
      std::thread([q] { readLines(STDIN_FILENO, *q); }).detach();
    } catch (const std::system_error& e) {
      logf("cannot read standard input: {}", e.what());
      q->close();  // as if the input had ended
    }
    return q;
  }();
  return *queue;
}

}  // namespace cv
