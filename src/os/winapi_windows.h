// What the Windows platform files share: UTF-8 and UTF-16 conversions for the
// wide-character functions, errors from GetLastError or WSAGetLastError, and
// the user a process acts for.
#pragma once

#include "base/error.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace cv {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Windows error code, without its final period and
// line break.
std::string windowsMessage(DWORD code);

// The error of a Windows call that failed with `code`, worded
// "<what>: <system message>", and carrying the code.
Error windowsError(DWORD code, std::string_view what);

// The SID of the user whose token `process` (a handle with query rights)
// runs with.
Error processUserSid(HANDLE process, std::vector<unsigned char>& sid);

}  // namespace cv
