// Messages from the server on the control connection.
#include "tunnel/control.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::ControlMessage msg;
  (void)cv::decodeControlMessage(std::string_view(reinterpret_cast<const char*>(data), size), msg);
  return 0;
}
