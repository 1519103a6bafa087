#include "os/memory.h"

#include <malloc.h>

namespace cv {

void returnLargeBlocksOnFree() {
  // The default threshold, fixed: glibc would raise it after the first such
  // block is freed, and then keep later ones in its arenas.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace cv
