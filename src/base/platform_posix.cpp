#include "base/platform.h"

namespace cv {

const System kSystem = System::kLinux;

}  // namespace cv
