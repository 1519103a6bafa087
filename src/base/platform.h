// The system the program is built for, decided here once: the texts and
// messages that differ between the Linux and the Windows build ask this, not
// the preprocessor.
#pragma once

#include <string_view>

namespace cv {

enum class System { kLinux, kWindows };

// Set by platform_posix.cpp or platform_windows.cpp, whichever is built.
extern const System kSystem;

// The system's name as the register message's desktop part gives it:
// "linux" or "windows".
std::string_view systemName();

}  // namespace cv
