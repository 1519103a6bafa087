#include "base/heap.h"

#include <malloc.h>

namespace cv {

void returnFreeMemory() { malloc_trim(0); }

}  // namespace cv
