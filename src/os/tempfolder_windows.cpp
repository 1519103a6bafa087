#include "os/tempfolder.h"

#include "os/winapi_windows.h"

#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace cv {

namespace {

// The access list of a private folder: full control for this process's
// user alone, inherited by what is made inside, none from the folder above.
Error privateAccess(std::wstring& sddl) {
  std::vector<unsigned char> user;
  if (Error err = processUserSid(GetCurrentProcess(), user)) return err;
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(user.data(), &sid)) return windowsError(GetLastError(), "read the process user");
  sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return {};
}

}  // namespace

std::string tempFolder() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::wstring path(buf, n);
  // GetTempPath ends the folder with a separator; "C:\" keeps its own.
  if (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return narrow(path);
}

Error makeTempFolder(std::string_view prefix, std::string& path) {
  // Absolute, since the folder may be handed to a program started elsewhere.
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(widen(tempFolder()), ec);
  const std::string pattern = (ec ? tempFolder() : narrow(base.wstring())) + "\\" + std::string(prefix);
  std::wstring sddl;
  if (Error err = privateAccess(sddl)) return Error::wrap("mkdirtemp " + pattern + "*: " + err.text(), err);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return windowsError(GetLastError(), "mkdirtemp " + pattern + "*");
  }
  std::unique_ptr<void, decltype(&LocalFree)> sdOwner(sd, LocalFree);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // A random suffix as mkdtemp's; the folder is made only if the name is
  // new, so a name taken meanwhile costs one more try.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[4];
    NTSTATUS st = BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return Error::make("mkdirtemp " + pattern + "*: no random numbers from the system");
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    std::string name = pattern + suffix;
    if (CreateDirectoryW(widen(name).c_str(), &sa)) {
      path = std::move(name);
      return {};
    }
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return windowsError(err, "mkdirtemp " + pattern + "*");
  }
  return windowsError(ERROR_ALREADY_EXISTS, "mkdirtemp " + pattern + "*");
}

}  // namespace cv
