// The system's folder for temporary files, and private files and folders
// made in it.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace cv {

// On Linux $TMPDIR, or /tmp when it is unset or empty; on Windows the
// user's temporary folder (GetTempPath: TMP, TEMP, the profile's), without
// a final separator.
std::string tempFolder();

// Makes a new folder that only its owner may use (mode 0700; on Windows an
// access list for this process's user alone) in tempFolder(),
// named `prefix` and a random suffix; `path` is its absolute path.
Error makeTempFolder(std::string_view prefix, std::string& path);

// Makes a new file that only its owner may use (mode 0600; on Windows an
// access list for this process's user alone) in tempFolder(), named
// `prefix`, a random part and `suffix`, open for reading and writing: `fd`
// is its descriptor (on Windows one of the C runtime, in binary mode), not
// inherited by programs this one starts, and `path` its path. The error
// reads "open FOLDER/PREFIX*SUFFIX: reason".
Error createTempFile(std::string_view prefix, std::string_view suffix, int& fd, std::string& path);

}  // namespace cv
