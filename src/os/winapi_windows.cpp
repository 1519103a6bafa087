#include "os/winapi_windows.h"

#include <boost/system/system_category.hpp>

namespace cv {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

std::string windowsMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view message(text, text ? n : 0);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
    message.remove_suffix(1);
  }
  std::string out = message.empty() ? "error " + std::to_string(code) : narrow(message);
  LocalFree(text);
  return out;
}

Error windowsError(DWORD code, std::string_view what) {
  boost::system::error_code ec(static_cast<int>(code), boost::system::system_category());
  return Error::fromCode(ec, std::string(what) + ": " + windowsMessage(code));
}

Error processUserSid(HANDLE process, std::vector<unsigned char>& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return windowsError(GetLastError(), "open the process token");
  alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return windowsError(err, "read the process user");
  PSID user = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  auto* bytes = static_cast<unsigned char*>(user);
  sid.assign(bytes, bytes + GetLengthSid(user));
  return {};
}

}  // namespace cv
