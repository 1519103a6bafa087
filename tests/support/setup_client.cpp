/*
 * Finds launch addresses in the gateway's captured standard error, trades a launch token for a
 * session and sends that session with API calls. launches() also records the port the requests go
 * to, so it has to run first, directly or through waitForLaunch() or open(). Only open() stores
 * the session; a caller of exchange() has to set it itself before api().
 */
#include "support/setup_client.h"

#include "support/eventually.h"

#include <regex>

namespace cvtest {

std::string launchTokenOf(const std::string& url) { return url.substr(url.find("?t=") + 3); }

std::vector<std::string> SetupClient::launches() {
  // The closing newline is part of the pattern, so a line that has only partly arrived does not
  // count yet.
  static const std::regex address("open this address within one minute \\(it works once\\): "
                                  "(http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]{32}))\n");
  std::vector<std::string> out;
  const std::string err = gateway_.err();
  for (std::sregex_iterator it(err.begin(), err.end(), address), end; it != end; ++it) {
    out.push_back((*it)[1]);
    // With several addresses in the log, the port of the last one stays.
    port_ = std::stoi((*it)[2]);
  }
  return out;
}

bool SetupClient::waitForLaunch(size_t n, std::chrono::milliseconds timeout) {
  return eventually([&] { return launches().size() >= n; }, timeout);
}

std::string SetupClient::exchange(const std::string& url) {
  HttpAnswer a = httpRequest(port_, "POST", "/api/session", {"X-Launch-Token: " + launchTokenOf(url)});
  if (a.status != 200) return "";
  // {"session":"<32 hexadecimal digits>"}
  static const std::regex answer("^\\{\"session\":\"([0-9a-f]{32})\"\\}\n$");
  std::smatch m;
  return std::regex_match(a.body, m, answer) ? std::string(m[1]) : "";
}

bool SetupClient::open() {
  if (!waitForLaunch(1)) return false;
  session = exchange(launches()[0]);
  return session.size() == 32;
}

HttpAnswer SetupClient::api(const std::string& method, const std::string& path, const std::string& body,
                            std::vector<std::string> headers) {
  headers.push_back("X-Setup-Token: " + session);
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  return httpRequest(port_, method, path, headers, body);
}

}  // namespace cvtest
