// Whether a file the program made is private to its owner, as each system
// keeps that: the mode 0600 on POSIX systems, on Windows an access list of
// its own (nothing inherited from the folder) that gives the process's user
// alone full access.
#pragma once

#include <string>

namespace cvtest {

// Empty when the file at `path` is private, else what was found instead.
std::string notPrivateBecause(const std::string& path);

}  // namespace cvtest
