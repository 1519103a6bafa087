// What an installation hands the Windows service control manager, worked out
// apart from the calls that hand it over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// The data folder's access rule: owned by the Administrators group, full
// access for the system account and the Administrators group, inherited by
// everything inside, nothing inherited from the folder above.
inline constexpr std::string_view kDataDirAccessRule = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::string serviceDescription(const std::string& configPath);

// One argument as the Windows command line parser reads it back: in double
// quotes only when it is empty or holds a blank or tab; inside quotes a
// double quote is escaped, and backslashes before it or the closing quote
// are doubled.
std::string windowsQuoteArg(std::string_view arg);

// The command line of a new service (each word quoted as above) and the one
// an existing service is updated to (both paths always in double quotes).
std::string newServiceCommandLine(const std::string& exePath, const std::string& configPath);
std::string existingServiceCommandLine(const std::string& exePath, const std::string& configPath);

// The recovery actions: a restart after each delay in turn, the last one for
// every later failure; the failure count starts again after `resetSeconds`
// without a failure.
struct RestartPolicy {
  uint32_t resetSeconds = 0;
  std::vector<uint32_t> delaysMillis;
};
RestartPolicy serviceRestartPolicy();

}  // namespace cv
