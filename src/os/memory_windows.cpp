#include "os/memory.h"

namespace cv {

// The Windows heap hands blocks above its own threshold (about 512 KiB)
// straight to the system when they are freed, and has no setting to lower
// it: nothing to do.
void returnLargeBlocksOnFree() {}

}  // namespace cv
