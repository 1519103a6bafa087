// Keeping the process's memory, which holds the API key, away from other
// tools.
#pragma once

namespace cv {

// On Linux: no core dumps, and tools of other users (and unprivileged tools
// of this user) may not attach. On Windows the process's default access list
// already keeps other users out and no dump is written unless the system is
// set up to; nothing is changed there.
void forbidMemoryAccess();

}  // namespace cv
