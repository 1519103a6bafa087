// Connecting this machine with an install code from the setup page: the
// code, the server and the targets are checked here, then an elevated copy
// of the program installs the service and reports how it went.
#pragma once

#include "base/error.h"
#include "setup/progress.h"

#include <functional>
#include <string>
#include <vector>

namespace cv {

// The attempt that handleConnect (or a save with the service installed)
// accepted: `record` is already in "checking". Runs to its end on the
// calling thread (a background thread of its own); after an installation it
// ends the process 8 s later. `configPath` is the setup server's file.
void connectWithToken(ConnectRecord& record, const std::string& configPath, const std::string& token);

// The user dismissed the password prompt (on Windows: the elevation prompt),
// and what the page then says.
const Error& errApprovalDeclined();
const std::string& approvalDeclinedMessage();
// Not root, and pkexec is missing or has no authentication agent to ask
// with (over SSH): the error that wraps it tells the user what to run in a
// terminal instead. Never returned on Windows, where the system asks.
const Error& errNoPkexec();

// Runs "PROGRAM install -token-file TOKENFILE" with root rights: as a child
// when this process is root, else through pkexec (on Windows through the
// elevation prompt, "runas", either way). `started` is called once
// the copy has taken the token (the token file is gone); `exitCode` is its
// exit code (128 + the signal when a signal ended it; on Windows the
// process's 32-bit exit code).
Error runElevatedInstall(const std::string& tokenFile, const std::function<void()>& started, int& exitCode);
// The same with the program to run and whether this process is root given.
Error runElevatedInstall(const std::string& program, bool asRoot, const std::string& tokenFile,
                         const std::function<void()>& started, int& exitCode);

// The lines of a log file without their date-and-time prefixes and
// surrounding white space; empty lines left out; none when unreadable.
std::vector<std::string> installLogLines(const std::string& path);

// How an attempt ends after the elevated copy ended with `exitCode` and
// logged `lines`: "failed" with its last line (or the exit code), else
// "started", "connected" or "unreachable" as the last result line says.
struct InstallOutcome {
  std::string phase;
  std::string message;
};
InstallOutcome installOutcome(int exitCode, const std::vector<std::string>& lines);

}  // namespace cv
