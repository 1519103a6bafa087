#include "os/process.h"

#include "os/crashtext.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace cv {

namespace {

// Seconds east of UTC when the handlers were armed; the signal handler cannot
// call localtime_r safely.
long utcOffsetSeconds = 0;

CrashText crashText;  // used by the one thread that reports a signal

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

  CrashText& t = crashText;
  t.putTime(static_cast<long long>(time(nullptr)) + utcOffsetSeconds);
  t.put(kInternalError);
  t.put("signal ");
  t.put(signalName(sig));
  if (info && info->si_code > 0 && sig != SIGABRT) {  // raised by the kernel, not sent
    t.put(" at address 0x");
    t.putNumber(reinterpret_cast<uintptr_t>(info->si_addr), 16, 1);
  }
  void* frames[kMaxFrames];
  endCrashReport(t, frames, captureFrames(frames, kMaxFrames));
}

constexpr size_t kAltStackSize = 64 * 1024;

}  // namespace

// Gives the calling thread an alternate signal stack unless it has one.
void prepareThreadForCrash() {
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

long readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

void binaryStandardStreams() {}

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

void armCrashHandler() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) utcOffsetSeconds = local.tm_gmtoff;
  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace cv
