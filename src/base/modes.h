// Process-wide switches set once, at start, by the mode the program runs in.
#pragma once

#include <atomic>

namespace cv {

// Set in desktop mode: the register message then carries the "desktop" part,
// and scripts run in the user's home folder.
extern std::atomic<bool> desktopMode;

}  // namespace cv
