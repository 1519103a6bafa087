// The setup page's JSON API: the state in one call, the draft of unsaved
// form values, target and server tests, saving, and connecting with a code.
#pragma once

#include "net/io.h"
#include "setup/server.h"

#include <memory>
#include <string>

namespace cv {

// One answer of the API: JSON (status 200) or a status with one word.
struct ApiAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// JSON `v` and a line feed; the answer for every handled request.
ApiAnswer writeJSON(const boost::json::value& v);
// "word\n" as text/plain with `status`.
ApiAnswer wordAnswer(int status, std::string word);

// The route of `method` and `path` after a valid session: the answer, or
// 404 "not found". `gone` is cancelled when the browser goes away.
asio::awaitable<ApiAnswer> routeApi(setupServer& s, std::string method, std::string path, std::string body,
                                    std::shared_ptr<CancelScope> gone);

// The API key stored for `serverURL` in the configuration at `path`, or "".
std::string storedAPIKeyFor(const std::string& path, const std::string& serverURL);
// The host name as a tunnel ID: lower case, other characters as "-".
std::string defaultTunnelID();
std::string tunnelIDFromHostName(std::string_view host);

}  // namespace cv
