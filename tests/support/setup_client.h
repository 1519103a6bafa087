// A client of the setup page of a running gateway: finds the launch
// addresses it logged, exchanges one for the session and calls the API.
#pragma once

#include "support/process.h"
#include "support/sockets.h"

#include <string>
#include <vector>

namespace cvtest {

class SetupClient {
 public:
  explicit SetupClient(const Process& gateway) : gateway_(gateway) {}

  // The launch addresses logged so far (sets port()).
  std::vector<std::string> launches();
  bool waitForLaunch(size_t n, std::chrono::milliseconds timeout = 10s);
  // The session for a launch address, or "" when refused.
  std::string exchange(const std::string& url);
  // Exchanges the first launch address; false when there is none or it is refused.
  bool open();

  HttpAnswer api(const std::string& method, const std::string& path, const std::string& body = "",
                 std::vector<std::string> headers = {});

  int port() const { return port_; }
  std::string session;

 private:
  const Process& gateway_;
  int port_ = 0;
};

std::string launchTokenOf(const std::string& url);

}  // namespace cvtest
