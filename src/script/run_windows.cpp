#include "script/run.h"

#include "base/sysrandom.h"
#include "os/winapi_windows.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>

namespace cv {

namespace {

// How often a read waiting for output looks whether the run has ended.
constexpr DWORD kEndedPollMs = 100;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

std::string scriptHomeFolder() {
  const wchar_t* home = _wgetenv(L"USERPROFILE");
  return home ? narrow(home) : "";
}

// A named pipe, since only those can be read with a wait that can be given
// up; the name is random and the pipe takes a single client, this program.
Error OutputCapture::openPipe(int& readEnd, int& childEnd) {
  static std::atomic<unsigned> serial{0};
  uint64_t random = 0;
  systemRandom(&random, sizeof random);
  const std::wstring name = widen(fmt::format("\\\\.\\pipe\\corvellan-gateway-script-{}-{}-{:016x}",
                                              GetCurrentProcessId(), serial++, random));
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                   1 << 16, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return windowsError(GetLastError(), "pipe");
  HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    CloseHandle(server);
    return windowsError(err, "pipe");
  }
  readEnd = _open_osfhandle(reinterpret_cast<intptr_t>(server), _O_RDONLY | _O_BINARY);
  childEnd = _open_osfhandle(reinterpret_cast<intptr_t>(client), _O_WRONLY | _O_BINARY);
  if (readEnd >= 0 && childEnd >= 0) return {};
  if (readEnd >= 0) ::close(readEnd); else CloseHandle(server);
  if (childEnd >= 0) ::close(childEnd); else CloseHandle(client);
  readEnd = childEnd = -1;
  return Error::make("pipe: no descriptor for it");
}

void OutputCapture::drain(int readEnd, int fileFd, uint64_t limit) {
  const HANDLE pipe = handleOf(readEnd);
  OVERLAPPED io{};
  io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[65536];
  uint64_t kept = 0;
  while (io.hEvent) {
    ResetEvent(io.hEvent);
    if (!ReadFile(pipe, buf, sizeof buf, nullptr, &io) && GetLastError() != ERROR_IO_PENDING) break;  // writers gone
    // Once the interpreter has ended, take what is there and no more: a
    // process it left running may hold the pipe open for ever. What is
    // there completes a read at once.
    while (WaitForSingleObject(io.hEvent, ended_ ? 0 : kEndedPollMs) == WAIT_TIMEOUT) {
      if (ended_) {
        CancelIoEx(pipe, &io);
        break;
      }
    }
    DWORD n = 0;
    if (!GetOverlappedResult(pipe, &io, &n, TRUE)) break;
    store(fileFd, std::string_view(buf, n), limit, kept);
  }
  if (io.hEvent) CloseHandle(io.hEvent);
  ::close(readEnd);
}

}  // namespace cv
