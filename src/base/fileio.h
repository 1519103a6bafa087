// Whole reads and writes on file descriptors, and the files the program
// opens, creates and replaces. Paths are UTF-8; files are always binary.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace cv {

// Writes all of `data` to `fd` (one write() unless the system takes less);
// false on failure. Async-signal-safe.
bool writeAll(int fd, std::string_view data);

// Reads `fd` to its end, but at most `limit` bytes (the rest stays unread).
// `name` names the input in the error text ("read /dev/stdin: ...").
Error readAtMost(int fd, std::string_view name, size_t limit, std::string& out);

// Reads the regular file at `path` whole; one of more than `limit` bytes is
// refused. Whatever else stands at `path` (a FIFO, a device, a folder) is
// refused at once: the open never waits, and the type is the opened file's,
// so it cannot change between a test and the open. The error text is the
// reason alone (the caller names the file); a system failure keeps its code
// (ENOENT for a missing file, EISDIR for a folder, EFBIG for a file too large).
Error readRegularFile(const std::string& path, size_t limit, std::string& out);

// Makes the new file `path` (failing when the name exists, a link included),
// readable and writable by its owner only (0600), holding `data`.
Error createPrivateFile(const std::string& path, std::string_view data);

// Who may use a file the program makes.
enum class FileAccess {
  ownerOnly,  // read and written by its owner alone (0600)
  program,    // a program all may read and run, only its owner may change (0755)
};

// Replaces the file `path` with one holding `data`: written to a new file
// beside it, on disk before it takes the name, so that `path` always holds
// the old data or the new, also after a power loss. The new file has a fresh
// name, or `temporary` when given (a leftover of that name is replaced). The
// error keeps the system's code; its text is the reason alone, and no
// temporary file is left behind.
Error writeFileAtomic(const std::string& path, std::string_view data, FileAccess access = FileAccess::ownerOnly,
                      const std::string& temporary = {});

// The descriptor of `path` opened for reading, or -1 and the error.
int openForReading(const std::string& path, Error& err);
// The descriptor of `path` opened for appending, created for its owner only
// when missing and emptied when `truncate`, or -1 and the error.
int openForAppending(const std::string& path, bool truncate, Error& err);
// Gives the file `from` the name `to`, replacing a file of that name.
Error replaceFile(const std::string& from, const std::string& to);
// Removes the file, or the empty folder, at `path`, as POSIX remove() does.
// The error reads "remove <path>: <reason>" and keeps the errno code
// (ENOENT when nothing is there, ENOTEMPTY for a folder holding something).
Error removeFile(const std::string& path);

// The path named by the UTF-8 text `path`, and back (on Windows paths are
// UTF-16, and a path's narrow string() is in the local code page).
std::filesystem::path utf8Path(std::string_view path);
std::string utf8Text(const std::filesystem::path& path);

// The platform's halves of the functions above.
namespace fileio {
// Opens `path` for reading without waiting for a writer, and tells whether it
// is a regular file and its size. -1 and the error when it is not.
int openRegular(const std::string& path, uint64_t& size, Error& err);
// Creates the new file `path` (failing when the name exists), open for
// writing.
int createNew(const std::string& path, FileAccess access, Error& err);
// Puts what was written to `fd` on disk.
Error sync(int fd);
// Puts the folder holding `path` on disk where that is a step of its own;
// the file is in place either way, so a failure is no failure of the write.
void syncFolderOf(const std::string& path);
}  // namespace fileio

}  // namespace cv
