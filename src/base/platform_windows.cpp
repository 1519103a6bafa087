#include "base/platform.h"

namespace cv {

const System kSystem = System::kWindows;

}  // namespace cv
