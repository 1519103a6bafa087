// Bytes a server sends on a WebSocket connection: frame headers are parsed one
// after another as the connection reads them, and text payloads go through
// the UTF-8 check whole and split in two, which must agree.
#include "net/wsframe.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    cv::wsframe::Header h;
    std::string why;
    auto parsed = cv::wsframe::parseServerHeader(rest, h, why);
    if (parsed == cv::wsframe::Parse::kBad) {
      if (why.empty()) std::abort();
      break;
    }
    if (parsed == cv::wsframe::Parse::kNeedMore) {
      if (rest.size() >= 10) std::abort();  // a server header has at most ten bytes
      break;
    }
    if (h.size < 2 || h.size > 10 || h.size > rest.size()) std::abort();
    if (h.opcode >= cv::wsframe::kClose && (h.length > 125 || !h.fin)) std::abort();
    rest.remove_prefix(h.size);
    std::string_view payload = rest.substr(0, static_cast<size_t>(std::min<uint64_t>(h.length, rest.size())));
    rest.remove_prefix(payload.size());
    if (h.opcode == cv::wsframe::kText) {
      cv::wsframe::Utf8Check whole, split;
      bool a = whole.feed(payload) && whole.complete();
      size_t cut = payload.empty() ? 0 : static_cast<uint8_t>(payload[0]) % (payload.size() + 1);
      bool b = split.feed(payload.substr(0, cut)) && split.feed(payload.substr(cut)) && split.complete();
      if (a != b) std::abort();
    }
  }
  return 0;
}
