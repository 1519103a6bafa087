// The program's usage text, shown for help requests, bad flags and command
// line mistakes.
#pragma once

#include <string_view>

namespace cv {

extern const std::string_view usageText;

// Writes the usage text to standard error.
void writeUsage();

}  // namespace cv
