// The program's version: the project's version, and the commit it was built
// from when built from a git checkout (for example "0.9.0+g1a2b3c4").
#pragma once

#include <string_view>

namespace cv {

std::string_view programVersion();

}  // namespace cv
