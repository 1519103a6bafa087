// The system's folder for temporary files, and private folders made in it.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace cv {

// $TMPDIR, or /tmp when it is unset or empty.
std::string tempFolder();

// Makes a new folder readable by its owner only (0700) in tempFolder(),
// named `prefix` and a random suffix; `path` is its absolute path.
Error makeTempFolder(std::string_view prefix, std::string& path);

}  // namespace cv
