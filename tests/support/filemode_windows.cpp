#include "support/filemode.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <vector>

namespace cvtest {

namespace {

std::string narrow(const wchar_t* s) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The process's user as an SDDL SID text ("S-1-5-21-...").
std::string processUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size ? size : 1);
  wchar_t* sid = nullptr;
  std::string out;
  if (::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
    out = narrow(sid);
    ::LocalFree(sid);
  }
  ::CloseHandle(token);
  return out;
}

}  // namespace

std::string notPrivateBecause(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wide = std::filesystem::u8path(path).wstring();
  DWORD err = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) return "cannot read the access list: error " + std::to_string(err);
  wchar_t* text = nullptr;
  std::string list;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    list = narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  // The system may mark the list as inherited automatically (AI); what
  // counts is protection and the one entry.
  const std::string entry = "(A;;FA;;;" + processUser() + ")";
  if (list == "D:P" + entry || list == "D:PAI" + entry) return "";
  return "access list " + list;
}

}  // namespace cvtest
