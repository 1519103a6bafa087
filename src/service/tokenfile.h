// What both systems' token hand-overs share.
#pragma once

#include <cstddef>

namespace cv {

// A token is one line of a few kilobytes; anything this long is not one.
inline constexpr size_t kMaxTokenFile = 1 << 20;

// From now on the log goes to standard error, the recent lines and the file
// `fd` (which the log then owns), each entry written at once: the setup page
// reads the whole log back after the copy ended.
void logAlsoToFile(int fd);

}  // namespace cv
