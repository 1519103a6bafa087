// Whether a process has ended, by its number: signals and /proc.
#pragma once

#include "script/script_fixture.h"

#include <signal.h>

namespace cvtest {

// True when no process has this number any more (an unreaped zombie, whose
// parent is gone, counts as gone).
inline bool processGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

inline bool waitGone(int pid, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return processGone(pid);
}

}  // namespace cvtest
