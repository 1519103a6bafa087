#include "base/sysrandom.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

namespace cv {

bool systemRandom(void* buf, size_t n) {
  if (n > ULONG_MAX) return false;
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace cv
