// The process start that the Windows platform files share (spawn_windows.cpp,
// proctree_windows.cpp).
#pragma once

#include "os/spawn.h"

#include <windows.h>

namespace cv {

// The handle behind the C runtime descriptor `fd`, or nullptr for -1 (the
// null device).
HANDLE handleOfDescriptor(int fd);

// Starts `options` by CreateProcessW with the creation `flags`: the command
// line quoted by the C runtime's rules, `stdHandles` (input, output, error;
// nullptr for the null device) as the only handles the process inherits.
// The descriptors in `options` are not used. On success `pi` holds the
// process and its first thread, for the caller to close. The error reads
// "fork/exec PROGRAM: reason" and carries the system's code.
Error createProcess(const SpawnOptions& options, const HANDLE (&stdHandles)[3], DWORD flags,
                    PROCESS_INFORMATION& pi);

}  // namespace cv
