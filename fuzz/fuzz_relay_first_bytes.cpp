// What the relay looks into: the first message toward a TLS target (Host line
// rewrite) and the SMB summaries of debug mode.
#include "tunnel/relay.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)cv::hostHeaderFromAddr(in);
  std::string out = cv::rewriteHostHeader(in, "db.internal:1433");
  // Only the head may change: without an end of head nothing does, and the
  // bytes from the end of the head on are passed unchanged.
  size_t head = in.find("\r\n\r\n");
  if (head == std::string_view::npos && out != in) std::abort();
  if (head != std::string_view::npos && !std::string_view(out).ends_with(in.substr(head))) std::abort();
  (void)cv::decodeSMBHeader(in);
  return 0;
}
