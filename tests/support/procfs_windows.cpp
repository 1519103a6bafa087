// What procfs.h reads from /proc on Linux, as far as Windows has it: the
// open handles of a process stand in for its descriptors.
#include "support/procfs.h"

#include <windows.h>

namespace cvtest {

int openFds(int pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return -1;
  DWORD count = 0;
  BOOL ok = ::GetProcessHandleCount(process, &count);
  ::CloseHandle(process);
  return ok ? static_cast<int>(count) : -1;
}

}  // namespace cvtest
