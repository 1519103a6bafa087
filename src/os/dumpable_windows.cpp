#include "os/dumpable.h"

namespace cv {

// Deliberately empty: see the header.
void forbidMemoryAccess() {}

}  // namespace cv
