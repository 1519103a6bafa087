#include "os/dumpable.h"

#include <sys/prctl.h>

namespace cv {

void forbidMemoryAccess() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace cv
