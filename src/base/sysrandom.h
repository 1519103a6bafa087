// Random bytes from the operating system.
#pragma once

#include <cstddef>

namespace cv {

// Fills `buf` with `n` random bytes from the system; false when it could
// not (the caller falls back to another source).
bool systemRandom(void* buf, size_t n);

}  // namespace cv
