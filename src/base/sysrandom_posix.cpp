#include "base/sysrandom.h"

#include <sys/random.h>
#include <sys/types.h>

namespace cv {

bool systemRandom(void* buf, size_t n) { return ::getrandom(buf, n, 0) == static_cast<ssize_t>(n); }

}  // namespace cv
