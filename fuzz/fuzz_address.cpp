// Addresses: server URLs, target addresses, host:port pairs.
#include "base/url.h"
#include "config/targetaddr.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  cv::Url url;
  if (!cv::parseUrl(in, url)) {
    (void)url.hostname();
    (void)url.port();
    (void)url.requestUri();
    (void)url.string();
  }
  cv::HostPort hp;
  if (!cv::splitHostPort(in, hp)) {
    // Joining the parts again gives an address that splits the same way.
    cv::HostPort again;
    std::string joined = cv::joinHostPort(hp.host, hp.port);
    if (cv::splitHostPort(joined, again) || again.host != hp.host || again.port != hp.port) {
      std::fprintf(stderr, "split/join mismatch for %s\n", joined.c_str());
      std::abort();
    }
  }
  cv::SQLInstance inst;
  (void)cv::parseSQLInstance(in, inst);
  (void)cv::extractHostPort(in);
  return 0;
}
