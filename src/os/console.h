// How the program was started: by the service manager, in a terminal opened
// for it alone, or from a shell, and with what on standard input. The tests
// keep no state; they ask the system on every call.
#pragma once

#include "base/error.h"

#include <string>

namespace cv {

// Started by the service manager as a service. On Linux: the environment
// carries systemd's INVOCATION_ID and NOTIFY_SOCKET and the parent is PID 1.
// On Windows: the process runs in session 0.
bool inServiceSession();

// The terminal was opened for this program alone (a launcher started it in a
// new terminal window), so a fatal message should wait for Enter before the
// window closes. On Linux: not in the service session, standard input is a
// terminal, and that terminal's session is led by this process. Started from
// a shell, the shell leads the session and this is false. On Windows: not in
// the service session and this is the only process attached to the console.
// Async-signal-safe.
bool ownsConsole();

// Not in the service session and standard input is a terminal or console
// (not a file, a pipe, the null device or nothing).
bool interactiveConsole();

// Whether the parent's program file is the classic Windows command prompt,
// cmd.exe; never on Linux, where restart commands always use the POSIX shell
// quoting.
bool parentIsCmd();

// The shell a restart command is quoted for: on Windows the classic command
// prompt when it is the parent (parentIsCmd), PowerShell otherwise; on Linux
// always the POSIX shell.
enum class RestartShell { kPosix, kCmd, kPowerShell };
RestartShell restartShell();

// Switches off the console's mouse selection mode (quick edit), which would
// halt the program's output while a selection lasts; nothing to do on Linux.
void disableQuickEdit();

// Opens `url` in the user's browser through xdg-open (on Windows rundll32
// with url.dll,FileProtocolHandler), apart from this program's terminal
// and without waiting. The error is the one of starting that program, if
// any; nothing checks whether a browser opened.
Error openBrowser(const std::string& url);

}  // namespace cv
