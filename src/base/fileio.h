// Whole reads and writes on file descriptors.
#pragma once

#include "base/error.h"

#include <cstddef>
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

}  // namespace cv
