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

// The user dismissed the password prompt.
const Error& errApprovalDeclined();

// Runs "PROGRAM install -token-file TOKENFILE" with root rights: as a child
// when this process is root, else through pkexec. `started` is called once it
// runs; `exitCode` is its exit code.
Error runElevatedInstall(const std::string& tokenFile, const std::function<void()>& started, int& exitCode);

// The lines of a log file without their date-and-time prefixes and
// surrounding white space; empty lines left out; none when unreadable.
std::vector<std::string> installLogLines(const std::string& path);

}  // namespace cv
