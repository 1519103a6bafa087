#include "net/wshandshake.h"

#include "net/wsframe.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <fmt/format.h>

namespace cv {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Room for the answer's header (the parser refuses more than 8 KiB of it)
// and for frames the server sends right behind it.
constexpr size_t kAnswerBuffer = 16384;

// Beast's own base64 and SHA-1 (compiled in with it): a plain ws://
// connection then never starts OpenSSL, whose set-up alone costs the
// process megabytes of memory.
std::string base64(const void* data, size_t n) {
  std::string out(beast::detail::base64::encoded_size(n), '\0');
  out.resize(beast::detail::base64::encode(out.data(), data, n));
  return out;
}

// A fresh Sec-WebSocket-Key: sixteen random bytes in base64.
std::string makeKey() {
  uint8_t nonce[16];
  for (size_t i = 0; i < sizeof nonce; i += 4) wsframe::randomKey(nonce + i);
  return base64(nonce, sizeof nonce);
}

std::string requestText(const http::request<http::empty_body>& req) {
  std::string out;
  http::request_serializer<http::empty_body> sr{req};
  error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

Error badHandshake(std::string why) {
  return Error::ofKind(kBadHandshake, "websocket: bad handshake", Error::make(std::move(why)));
}

}  // namespace

std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Error checkHeaderValues(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (value.size() > kMaxHeaderValue) {
      return Error::make(fmt::format("invalid value for header {}: longer than {} bytes", canonicalHeader(name),
                                     kMaxHeaderValue));
    }
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return Error::make(
            fmt::format("invalid value for header {}: control characters are not allowed", canonicalHeader(name)));
      }
    }
  }
  return Error{};
}

std::string webSocketAccept(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context sha1;
  beast::detail::init(sha1);
  beast::detail::update(sha1, input.data(), input.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(sha1, digest);
  return base64(digest, sizeof digest);
}

asio::awaitable<Error> webSocketHandshake(NetStream& stream, const Url& u, const HeaderList& headers,
                                          HandshakeResult& out) {
  out = HandshakeResult{};
  const std::string key = makeKey();
  http::request<http::empty_body> req{http::verb::get, u.requestUri(), 11};
  req.set(http::field::host, u.host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::user_agent, "corvellan-gateway");
  for (const auto& [name, value] : headers) req.set(canonicalHeader(name), value);
  const std::string request = requestText(req);
  error_code ec;
  co_await stream.writeAll(asio::buffer(request), ec);
  if (ec) co_return Error::fromCode(ec);

  http::response_parser<http::empty_body> parser;
  auto buffer = std::make_unique_for_overwrite<char[]>(kAnswerBuffer);
  size_t used = 0;
  size_t headerSize = 0;
  for (;;) {
    size_t n = co_await stream.readSome(asio::buffer(buffer.get() + used, kAnswerBuffer - used), ec);
    if (ec == asio::error::eof) {
      // As HTTP reads report it: nothing at all, or an answer cut short.
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
      } else {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      }
    }
    if (ec) co_return Error::fromCode(ec);
    used += n;
    // An incomplete header is taken whole again once more bytes are in.
    headerSize = parser.put(asio::buffer(buffer.get(), used), ec);
    if (ec == http::error::need_more && used < kAnswerBuffer) continue;
    if (ec == http::error::need_more) ec = http::error::header_limit;
    if (ec) co_return Error::fromCode(ec);
    break;  // the header is complete
  }
  out.received.assign(buffer.get() + headerSize, used - headerSize);

  const auto& res = parser.get();
  // The status names the failure whatever the version (a proxy may answer
  // HTTP/1.0); a 101 that does not accept the upgrade is reported as 101.
  out.httpStatus = static_cast<int>(res.result_int());
  if (res.result() != http::status::switching_protocols) {
    co_return badHandshake(fmt::format("HTTP {} instead of 101 Switching Protocols", res.result_int()));
  }
  if (res.version() != 11) co_return badHandshake("the answer is not HTTP/1.1");
  if (!http::token_list{res[http::field::connection]}.exists("upgrade")) {
    co_return badHandshake("the answer's Connection header does not name upgrade");
  }
  if (!http::token_list{res[http::field::upgrade]}.exists("websocket")) {
    co_return badHandshake("the answer's Upgrade header does not name websocket");
  }
  if (res[http::field::sec_websocket_accept] != webSocketAccept(key)) {
    co_return badHandshake("the answer's Sec-WebSocket-Accept does not match the key");
  }
  out.httpStatus.reset();
  co_return Error{};
}

}  // namespace cv
