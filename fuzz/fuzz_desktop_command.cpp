// Command lines from the desktop application.
#include "desktop/desktop.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Passes the raw input to decodeDesktopCommand and ignores its result, so only a crash can fail
// it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::desktopCommand cmd;
  (void)cv::decodeDesktopCommand(std::string_view(reinterpret_cast<const char*>(data), size), cmd);
  return 0;
}
