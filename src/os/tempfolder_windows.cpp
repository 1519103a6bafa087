#include "os/tempfolder.h"

#include "os/winapi_windows.h"

#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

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

namespace {

// The absolute "<tempFolder()>\<prefix>", since a name made from it may be
// handed to a program started elsewhere.
std::string absolutePattern(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(widen(tempFolder()), ec);
  return (ec ? tempFolder() : narrow(base.wstring())) + "\\" + std::string(prefix);
}

// Makes something new named `pattern`, a random suffix as mkdtemp's and
// `suffix`, by `make`, which returns 0 or the system's error; it is made
// only if the name is new, so a name taken meanwhile costs one more try.
template <typename Make>
Error makeUnique(const std::string& pattern, std::string_view suffix, const std::string& what, std::string& path,
                 Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[4];
    NTSTATUS st = BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return Error::make(what + ": no random numbers from the system");
    char random[9];
    std::snprintf(random, sizeof random, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    std::string name = pattern + random + std::string(suffix);
    DWORD err = make(widen(name));
    if (err == 0) {
      path = std::move(name);
      return {};
    }
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return windowsError(err, what);
  }
  return windowsError(ERROR_ALREADY_EXISTS, what);
}

// Security attributes that give only this process's user access; `sd` holds
// the descriptor they point to.
Error privateAttributes(const std::string& what, std::unique_ptr<void, decltype(&LocalFree)>& sd,
                        SECURITY_ATTRIBUTES& sa) {
  std::wstring sddl;
  if (Error err = privateAccess(sddl)) return Error::wrap(what + ": " + err.text(), err);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return windowsError(GetLastError(), what);
  }
  sd.reset(descriptor);
  sa = SECURITY_ATTRIBUTES{sizeof sa, descriptor, FALSE};
  return {};
}

}  // namespace

Error makeTempFolder(std::string_view prefix, std::string& path) {
  const std::string pattern = absolutePattern(prefix);
  const std::string what = "mkdirtemp " + pattern + "*";
  std::unique_ptr<void, decltype(&LocalFree)> sd(nullptr, LocalFree);
  SECURITY_ATTRIBUTES sa{};
  if (Error err = privateAttributes(what, sd, sa)) return err;
  return makeUnique(pattern, "", what, path, [&](const std::wstring& name) -> DWORD {
    return CreateDirectoryW(name.c_str(), &sa) ? 0 : GetLastError();
  });
}

Error createTempFile(std::string_view prefix, std::string_view suffix, int& fd, std::string& path) {
  const std::string pattern = absolutePattern(prefix);
  const std::string what = "open " + pattern + "*" + std::string(suffix);
  std::unique_ptr<void, decltype(&LocalFree)> sd(nullptr, LocalFree);
  SECURITY_ATTRIBUTES sa{};
  if (Error err = privateAttributes(what, sd, sa)) return err;
  HANDLE file = INVALID_HANDLE_VALUE;
  // Shared for reading, writing and removal: the program the file is made
  // for opens it while this one holds it.
  Error err = makeUnique(pattern, suffix, what, path, [&](const std::wstring& name) -> DWORD {
    file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  });
  if (err) return err;
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    DeleteFileW(widen(path).c_str());
    return Error::make(what + ": no descriptor for the file");
  }
  return {};
}

}  // namespace cv
