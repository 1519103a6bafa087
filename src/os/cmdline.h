// The arguments the running program was started with, as the system holds
// them (argv may have been changed since).
#pragma once

#include <string>
#include <vector>

namespace cv {

// The program's arguments, the program itself first, in UTF-8; empty when
// the system cannot tell.
std::vector<std::string> processArguments();

}  // namespace cv
