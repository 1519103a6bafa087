#include "os/process.h"

#include "base/log.h"
#include "base/text.h"
#include "os/console.h"
#include "os/stacktrace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <fmt/format.h>
#include <memory>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cv {

std::atomic<bool> exiting{false};
std::atomic<bool> unattendedInstall{false};

namespace {

constexpr const char* kPressEnter = "\nPress Enter to close this window...";
constexpr const char* kInternalError = "The gateway stopped because of an internal error: ";
constexpr int kMaxFrames = 64;

// Set by the fatal-signal handler while it waits for Enter: the reader thread
// then ends the process on its next line or at the end of input, since the
// handler cannot take lines from the queue.
std::atomic<bool> signalWaitsForEnter{false};
// Seconds east of UTC when the handlers were armed; the signal handler cannot
// call localtime_r safely.
long utcOffsetSeconds = 0;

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
    for (;;) pause();  // another thread reports, and ends the process
  }
  std::exception_ptr failure = std::current_exception();
  std::string what = failure ? describe(failure) : "std::terminate called without an active exception";
  // The stack is still the one of the throw: nothing caught the exception.
  exitWithError(fmt::format("{}{}\n{}", kInternalError, what, stackTrace(1)));
}

// A fixed buffer with the few formatting steps the signal handler needs.
struct SignalText {
  char buf[16384];
  size_t len = 0;
  void put(std::string_view s) {
    size_t n = std::min(s.size(), sizeof buf - len);
    for (size_t i = 0; i < n; ++i) buf[len + i] = s[i];
    len += n;
  }
  void putNumber(unsigned long v, unsigned base, int width) {
    char digits[32];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && n < 32);
    while (n < width && n < 32) digits[n++] = '0';
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  // "YYYY/MM/DD HH:MM:SS " of a local time in seconds since the epoch.
  void putTime(long long t) {
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2);
    putNumber(static_cast<unsigned long>(year), 10, 4);
    put("/");
    putNumber(static_cast<unsigned long>(month), 10, 2);
    put("/");
    putNumber(static_cast<unsigned long>(day), 10, 2);
    put(" ");
    putNumber(static_cast<unsigned long>(secs / 3600), 10, 2);
    put(":");
    putNumber(static_cast<unsigned long>(secs / 60 % 60), 10, 2);
    put(":");
    putNumber(static_cast<unsigned long>(secs % 60), 10, 2);
    put(" ");
  }
};

SignalText signalText;  // used by the one thread that reports a signal

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation violation)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "unknown signal";
  }
}

// Only async-signal-safe calls from here on: the failing thread may hold any
// lock, including the logger's. The entry goes to standard error in one
// write; the ring is left out because taking its lock could hang.
void onFatalSignal(int sig, siginfo_t* info, void*) {
  static std::atomic<bool> reporting{false};
  if (reporting.exchange(true)) {
    for (;;) pause();  // another thread is already reporting
  }
  exiting.store(true);

  SignalText& t = signalText;
  t.putTime(static_cast<long long>(time(nullptr)) + utcOffsetSeconds);
  t.put(kInternalError);
  t.put("signal ");
  t.put(signalName(sig));
  if (info && info->si_code > 0 && sig != SIGABRT) {  // raised by the kernel, not sent
    t.put(" at address 0x");
    t.putNumber(reinterpret_cast<uintptr_t>(info->si_addr), 16, 1);
  }
  t.put("\n");
  void* frames[kMaxFrames];
  int n = captureFrames(frames, kMaxFrames);
  static char symbols[12288];
  size_t len = frameSymbolsInto(frames, n, symbols, sizeof symbols);
  // One frame per line as in the exception trace, leaving out this handler.
  std::string_view rest(symbols, len);
  for (int frame = -1; !rest.empty(); ++frame) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (frame < 0) continue;
    t.put("  #");
    t.putNumber(static_cast<unsigned long>(frame), 10, 1);
    t.put(" ");
    t.put(line);
    t.put("\n");
  }
  if (t.len == 0 || t.buf[t.len - 1] != '\n') t.put("\n");
  writeAll(STDERR_FILENO, std::string_view(t.buf, t.len));

  if (ownsConsole() && !unattendedInstall.load()) {
    writeAll(STDERR_FILENO, kPressEnter);
    signalWaitsForEnter.store(true);
    // Read Enter here; a reader thread blocked on standard input ends the
    // process itself when the line reaches it first.
    char c;
    for (ssize_t got; (got = read(STDIN_FILENO, &c, 1)) != 0;) {
      if (got < 0 && errno != EINTR) break;
      if (got == 1 && c == '\n') break;
    }
  }
  _exit(1);
}

constexpr size_t kAltStackSize = 64 * 1024;

// Gives the calling thread an alternate signal stack unless it has one.
void ensureSignalStack() {
  thread_local struct AltStack {
    std::unique_ptr<char[]> mem;
    ~AltStack() {
      if (!mem) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
  } alt;
  stack_t current{};
  if (alt.mem || (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))) return;
  size_t size = std::max<size_t>(kAltStackSize, static_cast<size_t>(SIGSTKSZ));
  alt.mem = std::make_unique<char[]>(size);
  stack_t ss{};
  ss.ss_sp = alt.mem.get();
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) alt.mem.reset();
}

}  // namespace

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

long raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return openFileLimit();
}

long openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(limit.rlim_cur);
}

std::optional<std::string> executablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void exitProcess(int code) {
  flushLog();
  std::fflush(nullptr);
  _exit(code);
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

void armPanicHandlers() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) utcOffsetSeconds = local.tm_gmtoff;
  prepareStackCapture();  // now, not in a handler

  std::set_terminate(onTerminate);
  ensureSignalStack();
  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void runGuarded(const std::function<void()>& task) {
  ensureSignalStack();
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
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (signalWaitsForEnter.load()) _exit(1);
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
