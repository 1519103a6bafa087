#include "base/fileio.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace cv {

namespace {

std::wstring widePath(const std::string& path) { return utf8Path(path).wstring(); }

Error lastError(std::string_view what = {}) {
  boost::system::error_code ec(static_cast<int>(GetLastError()), boost::system::system_category());
  if (what.empty()) return Error::fromCode(ec);
  return Error::fromCode(ec, std::string(what) + ": " + ec.message());
}

// The C runtime's errno values are not Windows error codes.
Error crtError(int e) {
  return Error::fromCode(boost::system::error_code(e, boost::system::generic_category()));
}

// A descriptor for `h`, in binary mode: text mode would turn "\n" into
// "\r\n" and stop reading at a 0x1A byte.
int descriptorOf(HANDLE h, int flags, Error& err) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    err = crtError(errno);
    CloseHandle(h);
  }
  return fd;
}

// The security of a file that only the process's own user may open: an
// access list with that user alone, not inherited from the folder.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      err_ = lastError();
      return;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size ? size : 1);
    LPWSTR sid = nullptr;
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      err_ = lastError();
      CloseHandle(token);
      return;
    }
    CloseHandle(token);
    // P: protected, nothing inherited; FA: full access, for that user only.
    std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      err_ = lastError();
      descriptor_ = nullptr;
      return;
    }
    attributes_.lpSecurityDescriptor = descriptor_;
  }
  ~OwnerOnly() {
    if (descriptor_) LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  const Error& error() const { return err_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  Error err_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

int openForReading(const std::string& path, Error& err) {
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = lastError("open " + path);
    return -1;
  }
  return descriptorOf(h, _O_RDONLY, err);
}

int openForAppending(const std::string& path, bool truncate, Error& err) {
  OwnerOnly owner;
  if (owner.error()) {
    err = Error::fromCode(owner.error().sys(), "open " + path + ": " + owner.error().text());
    return -1;
  }
  // The access list applies to a file made here; an existing one keeps its own.
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, kShareAll, owner.attributes(),
                         truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = lastError("open " + path);
    return -1;
  }
  return descriptorOf(h, _O_WRONLY | _O_APPEND, err);
}

Error replaceFile(const std::string& from, const std::string& to) {
  // A plain rename refuses an existing name; write-through returns once the
  // new name is on disk.
  if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastError();
  }
  return {};
}

namespace {

// The errno value of the Windows codes that removing a file gives, where
// one corresponds.
int removeErrno(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    default:
      return 0;
  }
}

}  // namespace

Error removeFile(const std::string& path) {
  const std::wstring wide = widePath(path);
  if (DeleteFileW(wide.c_str())) return {};
  DWORD code = GetLastError();
  // A folder is refused as access denied; POSIX remove() takes an empty one.
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (RemoveDirectoryW(wide.c_str())) return {};
    code = GetLastError();
  }
  SetLastError(code);
  if (int e = removeErrno(code)) return errnoError(e, "remove " + path);
  return lastError("remove " + path);
}

namespace fileio {

int openRegular(const std::string& path, uint64_t& size, Error& err) {
  // Backup semantics open a folder too, so that it is refused as one.
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = lastError();
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    err = Error::make("not a regular file");
  } else if (!GetFileInformationByHandle(h, &info)) {
    err = lastError();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    err = crtError(EISDIR);
  }
  if (err) {
    CloseHandle(h);
    return -1;
  }
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return descriptorOf(h, _O_RDONLY, err);
}

int createNew(const std::string& path, FileAccess access, Error& err) {
  // A program gets the folder's inherited access list.
  std::optional<OwnerOnly> owner;
  if (access == FileAccess::ownerOnly) {
    owner.emplace();
    if (owner->error()) {
      err = owner->error();
      return -1;
    }
  }
  // CREATE_NEW fails on any existing name, a link included.
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, owner ? owner->attributes() : nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = lastError();
    return -1;
  }
  return descriptorOf(h, _O_WRONLY, err);
}

Error sync(int fd) {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd)))) return lastError();
  return {};
}

// The rename was written through: nothing is left to put on disk.
void syncFolderOf(const std::string&) {}

}  // namespace fileio

}  // namespace cv
