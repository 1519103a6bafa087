#include "base/modes.h"

namespace cv {

std::atomic<bool> desktopMode{false};

}  // namespace cv
