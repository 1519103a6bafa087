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

// Makes the new file `path` (failing when the name exists, a link included),
// readable and writable by its owner only (0600), holding `data`.
Error createPrivateFile(const std::string& path, std::string_view data);

}  // namespace cv
