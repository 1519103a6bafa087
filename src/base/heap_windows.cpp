#include "base/heap.h"

#include <malloc.h>

namespace cv {

// The CRT heap gives back what it can on its own; this releases what is
// left free at its end.
void returnFreeMemory() { _heapmin(); }

}  // namespace cv
