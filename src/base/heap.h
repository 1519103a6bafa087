// The process's heap.
#pragma once

namespace cv {

// Gives free heap memory back to the system where the allocator keeps it
// (it can take milliseconds on a large heap: not on an I/O thread).
void returnFreeMemory();

}  // namespace cv
