// Install tokens as pasted. The input is used twice: as the whole pasted text
// and as the encoded part after the prefix, so that the JSON inside is
// reached too. Whatever decodes must survive being written again.
#include "service/token.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(std::string_view pasted) {
  cv::Config cfg;
  if (cv::parseInstallToken(pasted, cfg)) return;
  std::string token = cv::encodeInstallToken(cfg);
  cv::Config again;
  if (cv::Error err = cv::parseInstallToken(token, again)) {
    std::fprintf(stderr, "written token does not read back: %s\n", err.text().c_str());
    std::abort();
  }
  if (!(again == cfg)) {
    std::fprintf(stderr, "written token reads back differently: %s\n", token.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in);
  check(std::string(cv::kInstallTokenPrefix) + cv::base64URLEncode(in));
  return 0;
}
