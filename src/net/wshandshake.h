// The client's side of the WebSocket opening handshake over a plain or TLS
// connection: the upgrade request with the caller's headers, and the
// server's answer read with an HTTP parser and checked.
#pragma once

#include "base/error.h"
#include "base/url.h"
#include "net/io.h"
#include "net/netstream.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

// The bad-handshake error kind (a malformed or refused upgrade answer).
inline constexpr const char* kBadHandshake = "badHandshake";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header names as HTTP canonicalises them: "X-Tunnel-ID" is sent as "X-Tunnel-Id".
std::string canonicalHeader(std::string_view name);

// The longest header value the HTTP library can hold (it throws beyond).
inline constexpr size_t kMaxHeaderValue = 65533;

// An error for the first header value with a control character in it (a
// line break would smuggle extra headers into the request) or longer than
// kMaxHeaderValue.
Error checkHeaderValues(const HeaderList& headers);

// The Sec-WebSocket-Accept value that answers `key`.
std::string webSocketAccept(std::string_view key);

struct HandshakeResult {
  std::optional<int> httpStatus;  // the status of an answer that refused the upgrade
  std::string received;           // bytes that arrived right behind the answer
};

// Asks the server behind `stream` to upgrade the request for `u` (with
// `headers` added) to a WebSocket connection. A refused or malformed answer
// is an error of kind kBadHandshake.
asio::awaitable<Error> webSocketHandshake(NetStream& stream, const Url& u, const HeaderList& headers,
                                          HandshakeResult& out);

}  // namespace cv
