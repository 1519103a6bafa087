#include "os/cpus.h"

#include <windows.h>

#include <bit>

namespace cv {

unsigned usableCpus() {
  // The affinity mask covers one processor group; a process that spans
  // several (machines with more than 64 processors) may use all of them.
  // Asked with room for one group, the call fails for such a process.
  USHORT group = 0;
  USHORT groupCount = 1;
  bool severalGroups = !GetProcessGroupAffinity(GetCurrentProcess(), &groupCount, &group) &&
                       GetLastError() == ERROR_INSUFFICIENT_BUFFER;
  DWORD_PTR process = 0, system = 0;
  if (!severalGroups && GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    int n = std::popcount(static_cast<unsigned long long>(process));
    if (n > 0) return static_cast<unsigned>(n);
  }
  DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? active : 1;
}

}  // namespace cv
