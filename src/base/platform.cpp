#include "base/platform.h"

namespace cv {

std::string_view systemName() { return kSystem == System::kWindows ? "windows" : "linux"; }

}  // namespace cv
