// Configuration files. Whatever reads without error must survive a save:
// the saved text reads back as the same configuration.
#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::Config cfg;
  if (cv::parseConfig(std::string(reinterpret_cast<const char*>(data), size), "config.yaml", cfg)) return 0;
  std::string saved = cv::configFileText(cfg);
  cv::Config again;
  if (cv::Error err = cv::parseConfig(saved, "config.yaml", again)) {
    std::fprintf(stderr, "saved text does not read back: %s\n%s\n", err.text().c_str(), saved.c_str());
    std::abort();
  }
  if (!(again == cfg)) {
    std::fprintf(stderr, "saved text reads back differently:\n%s\n", saved.c_str());
    std::abort();
  }
  return 0;
}
