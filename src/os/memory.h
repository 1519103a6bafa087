// How the allocator treats large blocks.
#pragma once

namespace cv {

// From now on a block of 128 KiB or more goes back to the system when it is
// freed, instead of staying with the thread's allocator for reuse; without
// this, each thread that once held a large buffer keeps its pages.
void returnLargeBlocksOnFree();

}  // namespace cv
