// Answers of a SQL Server Browser. The first byte chooses how long the asked
// instance name is; the name comes from the bytes after it, the answer is the rest.
#include "tunnel/sqlbrowser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t nameLen = std::min<size_t>(data[0] % 32, size - 1);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string port;
  (void)cv::parseSSRPInstancePort(rest.substr(nameLen), rest.substr(0, nameLen), port);
  return 0;
}
