#include "os/process.h"

#include "os/crashtext.h"
#include "os/winapi_windows.h"

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdlib>

namespace cv {

namespace {

CrashText crashText;  // used by the one thread that reports a crash

// As the Linux handler: one write to standard error, no locks, no allocation.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  static std::atomic<bool> reporting{false};
  if (reporting.exchange(true)) {
    for (;;) ::Sleep(INFINITE);  // another thread is already reporting
  }
  exiting.store(true);

  CrashText& t = crashText;
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  t.putDateTime(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  t.put(kInternalError);
  t.put("exception 0x");
  const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
  t.putNumber(record ? record->ExceptionCode : 0, 16, 8);
  if (record) {
    t.put(" at address 0x");
    t.putNumber(reinterpret_cast<uintptr_t>(record->ExceptionAddress), 16, 1);
  }
  void* frames[kMaxFrames];
  endCrashReport(t, frames, captureFrames(frames, kMaxFrames));
}

}  // namespace

// Keeps stack for the handler, so that a stack overflow is reported too.
void prepareThreadForCrash() {
  thread_local bool done = false;
  if (done) return;
  ULONG size = 64 * 1024;
  done = ::SetThreadStackGuarantee(&size) != 0;
}

long readSome(int fd, char* buf, size_t n) {
  return ::_read(fd, buf, static_cast<unsigned>(n > INT_MAX ? INT_MAX : n));
}

void binaryStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) ::_setmode(fd, _O_BINARY);
}

// Windows ends no process for writing to a closed pipe: the write fails.
void ignoreBrokenPipes() {}

// Windows has no per-process limit on open files or sockets to raise.
long raiseOpenFileLimit() { return openFileLimit(); }

long openFileLimit() { return -1; }

std::optional<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

void armCrashHandler() { ::SetUnhandledExceptionFilter(onUnhandledException); }

}  // namespace cv
