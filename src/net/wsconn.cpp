/*
 * Opens client WebSocket connections over TCP or TLS, in one of two forms: a message-level
 * connection framed by the Beast library, or a raw stream handed to a `DataConn` after a handshake
 * written out here. Both public dial functions run the same coroutine, which checks the URL and
 * headers, connects, does the TLS handshake for wss, sends the upgrade request and then moves the
 * live stream into the result. One deadline and one cancellation hook span those steps, and both
 * work by closing the socket under the pending operation. Failures come back through the caller's
 * `DialFailure` next to a null pointer.
 */
#include "net/wsconn.h"

#include "base/text.h"
#include "base/url.h"
#include "net/dataconn.h"
#include "net/dial.h"
#include "net/tls.h"
#include "net/wsframe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace cv {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Completion token that makes a `co_await` yield its error code as part of a tuple instead of
// throwing, so failures are handled by the `if` after each call.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Header names as HTTP canonicalises them: "X-Tunnel-ID" is sent as "X-Tunnel-Id".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next letter is upper case only at the start and after a dash: in "x-tunnel-ID" the "x",
    // "t" and "I" become or stay capital and the final "D" is lowered. Only ASCII letters change.
    upper = c == '-';
  }
  return out;
}

// The same reading, writing and closing code serves both transports; `Stream` is a bare TCP socket
// or a TLS stream over one. `get_lowest_layer` reaches the socket in either case.
template <typename Stream>
class WsConnImpl final : public WsConn {
 public:
  template <typename... Args>
  explicit WsConnImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // Called once the handshake has succeeded, before the connection is handed out. The callback
  // captures `this`, so the object has to stay at one address; it lives on the heap and only its
  // `unique_ptr` is moved.
  void configure() {
    ws_.read_message_max(0);  // received messages have no size limit
    // Each message goes out as one frame instead of being split by the library.
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // The library also reports pings and close frames here; they are ignored by this callback.
      // The handler may be empty, as `onPong` need not have been called.
      if (kind == websocket::frame_type::pong && pongHandler_) pongHandler_();
    });
  }

  asio::awaitable<Error> read(std::string& out, bool& binary) override {
    // Drops the previous message but keeps the allocated memory for the next one. On a failed read
    // `out` and `binary` are left as they were.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, awaitTuple);
    if (ec) co_return readError(ec);
    auto data = buffer_.cdata();
    out.assign(static_cast<const char*>(data.data()), data.size());
    binary = ws_.got_binary();
    co_return Error{};
  }

  // The caller's text is not copied here, so it must stay alive until the await completes. The
  // library permits one write at a time on a stream.
  asio::awaitable<Error> writeText(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), awaitTuple);
    co_return ec ? Error::fromCode(ec) : Error{};
  }

  asio::awaitable<Error> ping() override {
    auto [ec] = co_await ws_.async_ping({}, awaitTuple);
    co_return ec ? Error::fromCode(ec) : Error{};
  }

  void onPong(std::function<void()> handler) override { pongHandler_ = std::move(handler); }
  void markTimedOut() override { timedOut_ = true; }

  // Shutting the socket down and closing it makes a pending read complete with an error, which
  // then goes through `readError`. Errors are ignored because the peer may already have gone.
  void closeNow() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

 private:
  Error readError(const error_code& ec) {
    // Tested first because the read that `closeNow()` breaks off fails with an ordinary socket
    // error that would hide the real cause. The flag is not cleared again, so later failures
    // report a time-out too.
    if (timedOut_) return Error::fromCode(asio::error::timed_out, "read: i/o timeout");
    if (ec == websocket::error::closed) {
      int code = ws_.reason().code;
      if (code == 0) code = 1005;  // a close frame without a status code
      std::string_view reason(ws_.reason().reason.data(), ws_.reason().reason.size());
      return wsframe::closedError(code, reason, Error::fromCode(ec));
    }
    return Error::fromCode(ec);
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::function<void()> pongHandler_;
  bool timedOut_ = false;
};

using PlainConn = WsConnImpl<tcp::socket>;
using TlsConn = WsConnImpl<ssl::stream<tcp::socket>>;

// Resolves and connects `socket`; `what` names the operation in errors.
asio::awaitable<Error> connectTcp(tcp::socket& socket, tcp::resolver& resolver, const std::string& host,
                                  const std::string& port) {
  error_code cec;
  error_code notAnAddress;
  auto address = asio::ip::make_address(host, notAnAddress);
  unsigned long portNumber = 0;
  // The length and digit tests run before `stoul`, which therefore cannot throw: at most 99999
  // reaches it. "443" gives 443 and true, while "70000" fails the range test and goes to the
  // resolver with the host.
  bool numericPort = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                     (portNumber = std::stoul(port)) <= 65535;
  if (!notAnAddress && numericPort) {
    // An IP address needs no lookup, which would queue behind the others
    // on the resolver's one thread when many tunnels open at once.
    std::tie(cec) = co_await socket.async_connect(tcp::endpoint(address, static_cast<unsigned short>(portNumber)),
                                                  awaitTuple);
  } else {
    auto [rec, results] = co_await resolver.async_resolve(host, port, awaitTuple);
    if (rec) co_return Error::fromCode(rec, fmt::format("dial tcp: lookup {}: {}", host, rec.message()));
    tcp::endpoint endpoint;
    // Tries the resolved addresses in turn until one accepts; `cec` holds the error if none does.
    std::tie(cec, endpoint) = co_await asio::async_connect(socket, results, awaitTuple);
  }
  if (cec) {
    co_return Error::fromCode(cec, fmt::format("dial tcp {}: {}", joinHostPort(host, port), cec.message()));
  }
  error_code ignored;
  // Sends small frames without waiting to fill a segment. A failure here costs only latency, so
  // the dial goes on.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return Error{};
}

// Bytes of the server's first frames that may arrive with the handshake's answer.
constexpr size_t kReceivedLimit = 65536;

// The opening handshake done here rather than by the WebSocket library, for
// data connections: bytes that arrive behind the answer stay in `received`.
// Fails with the library's error codes, so that both paths report alike.
template <typename Stream>
asio::awaitable<error_code> ownHandshake(Stream& stream, const Url& u,
                                         const std::function<void(websocket::request_type&)>& decorate,
                                         beast::flat_buffer& received, websocket::response_type& response) {
  websocket::detail::sec_ws_key_type key;
  websocket::detail::make_sec_ws_key(key);
  websocket::detail::sec_ws_accept_type accept;
  const beast::string_view keyText(key.data(), key.size());
  // The answer expected from the server is worked out from the key up front and compared with its
  // Sec-WebSocket-Accept below.
  websocket::detail::make_sec_ws_accept(accept, keyText);
  websocket::request_type req{http::verb::get, u.requestUri(), 11};
  req.set(http::field::host, u.host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, keyText);
  req.set(http::field::sec_websocket_version, "13");
  // Runs after the fixed fields are set, so a caller's header of the same name replaces the one
  // above.
  decorate(req);
  auto [wec, written] = co_await http::async_write(stream, req, awaitTuple);
  if (wec) co_return wec;
  http::response_parser<http::string_body> parser;
  // Reads only the header. The parser consumes its bytes from `received`, and whatever came in
  // behind them stays there for the caller.
  auto [rec, read] = co_await http::async_read_header(stream, received, parser, awaitTuple);
  if (rec) co_return rec;
  // Handed over before the checks, so that the caller can still take the status from a refused
  // upgrade.
  response = parser.release();
  if (response.version() != 11) co_return websocket::error::bad_http_version;
  if (response.result() != http::status::switching_protocols) co_return websocket::error::upgrade_declined;
  if (!http::token_list{response[http::field::connection]}.exists("upgrade")) {
    co_return websocket::error::no_connection_upgrade;
  }
  if (!http::token_list{response[http::field::upgrade]}.exists("websocket")) {
    co_return websocket::error::no_upgrade_websocket;
  }
  if (response[http::field::sec_websocket_accept] != beast::string_view(accept.data(), accept.size())) {
    co_return websocket::error::bad_sec_accept;
  }
  co_return error_code{};
}

// Result of a dial: at most one pointer is set, chosen by `ownFraming`, and both are null on
// failure.
struct Dialed {
  std::unique_ptr<WsConn> ws;      // framing by the WebSocket library
  std::unique_ptr<DataConn> data;  // framing of our own
};

// The shared dial. Arguments taken by value live in the coroutine's frame across suspensions;
// `failure` is a reference and must outlive the await.
asio::awaitable<Dialed> dialWebSocket(std::shared_ptr<CancelScope> ctx, std::string url, HeaderList headers,
                                      std::chrono::steady_clock::duration limit, WsConn::DialFailure& failure,
                                      bool ownFraming) {
  // Clears what an earlier dial may have left, so an old HTTP status cannot be taken for this
  // one's.
  failure = WsConn::DialFailure{};
  Url u;
  if (parseUrl(url, u) || (u.scheme != "ws" && u.scheme != "wss") || u.hostname().empty()) {
    failure.err = Error::make("malformed ws or wss URL");
    co_return Dialed{};
  }
  // A value with a line break would smuggle extra headers into the request.
  for (const auto& [name, value] : headers) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative and fall
    // below 0x20. A tab is allowed; a carriage return (0x0D) is refused.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        failure.err = Error::make(fmt::format("invalid value for header {}: control characters are not allowed",
                                              canonicalHeader(name)));
        co_return Dialed{};
      }
    }
  }
  const bool tls = u.scheme == "wss";
  const std::string host = u.hostname();
  const std::string port = u.port().empty() ? (tls ? "443" : "80") : u.port();

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // Exactly one of these four owners is filled below. `socketPtr` and `tlsStream` only borrow from
  // it, and since the streams are on the heap, moving the owner does not move them.
  std::unique_ptr<PlainConn> plain;
  std::unique_ptr<TlsConn> secure;
  std::unique_ptr<tcp::socket> rawPlain;
  std::unique_ptr<ssl::stream<tcp::socket>> rawTls;
  tcp::socket* socketPtr = nullptr;
  ssl::stream<tcp::socket>* tlsStream = nullptr;
  if (ownFraming && tls) {
    rawTls = std::make_unique<ssl::stream<tcp::socket>>(executor, tlsClientContext());
    tlsStream = rawTls.get();
    socketPtr = &rawTls->next_layer();
  } else if (ownFraming) {
    rawPlain = std::make_unique<tcp::socket>(executor);
    socketPtr = rawPlain.get();
  } else if (tls) {
    secure = std::make_unique<TlsConn>(executor, tlsClientContext());
    tlsStream = &secure->ws().next_layer();
    socketPtr = &beast::get_lowest_layer(secure->ws());
  } else {
    plain = std::make_unique<PlainConn>(executor);
    socketPtr = &beast::get_lowest_layer(plain->ws());
  }
  tcp::socket& socket = *socketPtr;

  // `alive` guards an abort that a cancellation posts from another thread:
  // it may run after this frame is gone.
  auto alive = std::make_shared<bool>(true);
  auto abort = [&resolver, &socket, alive] {
    if (!*alive) return;
    // The dial may be waiting on the lookup or on the socket, so both are stopped; the pending
    // await then resumes with an error.
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  };
  // Clears the flag on every way out of the coroutine, early returns included.
  struct Dead {
    std::shared_ptr<bool> alive;
    ~Dead() { *alive = false; }
  } markDead{alive};
  Deadline deadline(executor, limit, abort);
  auto cancelReg = postOnCancel(ctx, executor, abort);
  // Turns a failure into the empty result. After the deadline has fired, the pending step reports
  // only that it was aborted, so the error is replaced by a time-out naming the address.
  auto finish = [&](Error err) -> Dialed {
    if (deadline.expired()) {
      err = Error::fromCode(asio::error::timed_out, fmt::format("dial {}: i/o timeout", joinHostPort(host, port)));
    }
    failure.err = err;
    return Dialed{};
  };

  if (auto err = co_await connectTcp(socket, resolver, host, port)) co_return finish(err);

  // Holds `headers` by reference, so it may be called only while this frame exists. With duplicate
  // names the last value wins, and a User-Agent from the caller replaces the default.
  std::function<void(websocket::request_type&)> decorate = [&headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "corvellan-gateway");
    for (const auto& [name, value] : headers) req.set(canonicalHeader(name), value);
  };
  if (tls) {
    auto* native = tlsStream->native_handle();
    if (auto pec = prepareTlsClient(native, host)) co_return finish(Error::fromCode(pec));
    auto [hec] = co_await tlsStream->async_handshake(ssl::stream_base::client, awaitTuple);
    if (hec) co_return finish(tlsHandshakeError(hec, native));
  }
  websocket::response_type response;
  beast::flat_buffer received(kReceivedLimit);
  error_code ec;
  // Each co_await in a statement of its own: GCC 12 miscompiles them in
  // the branches of a conditional expression.
  if (ownFraming && tls) {
    ec = co_await ownHandshake(*rawTls, u, decorate, received, response);
  } else if (ownFraming) {
    ec = co_await ownHandshake(*rawPlain, u, decorate, received, response);
  } else if (tls) {
    secure->ws().set_option(websocket::stream_base::decorator(decorate));
    std::tie(ec) = co_await secure->ws().async_handshake(response, u.host, u.requestUri(), awaitTuple);
  } else {
    plain->ws().set_option(websocket::stream_base::decorator(decorate));
    std::tie(ec) = co_await plain->ws().async_handshake(response, u.host, u.requestUri(), awaitTuple);
  }
  if (ec) {
    // The server answered with something other than 101, so its status is passed on: a 403 gives
    // `httpStatus` 403. After the deadline the status is left out, and `finish` reports the
    // time-out.
    if (ec == websocket::error::upgrade_declined && !deadline.expired()) {
      failure.httpStatus = static_cast<int>(response.result_int());
      Error err = Error::fromCode(ec, "websocket: bad handshake");
      co_return finish(Error::ofKind(kBadHandshake, err.text(), err));
    }
    // Other faults in the answer, such as a wrong accept value, get the same error kind but no
    // status. Transport errors fall through and keep their own code.
    if (ec == websocket::condition::handshake_failed) {
      co_return finish(Error::ofKind(kBadHandshake, "websocket: bad handshake", Error::fromCode(ec)));
    }
    co_return finish(Error::fromCode(ec));
  }
  // The deadline or a cancellation can strike just as the last step succeeds. The socket may then
  // be closed already or have an abort queued, so the dial fails here instead of returning it.
  // `ctx` may be null.
  if (deadline.expired() || (ctx && ctx->cancelled())) {
    co_return finish(Error::fromCode(asio::error::operation_aborted));
  }
  // The limit covers only the dial; left running, it could close the connection now being handed
  // out.
  deadline.cancel();

  Dialed out;
  if (ownFraming) {
    auto data = received.cdata();
    auto stream = tls ? std::make_unique<NetStream>(std::move(rawTls)) : std::make_unique<NetStream>(std::move(*rawPlain));
    // Frames that arrived with the answer are passed on first, or the start of the stream would be
    // lost. The view points into `received`, which ends with this frame.
    out.data = std::make_unique<DataConn>(std::move(stream),
                                          std::string_view(static_cast<const char*>(data.data()), data.size()));
  } else if (tls) {
    secure->configure();
    out.ws = std::move(secure);
  } else {
    plain->configure();
    out.ws = std::move(plain);
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::unique_ptr<WsConn>> WsConn::dial(std::shared_ptr<CancelScope> ctx, std::string url,
                                                      HeaderList headers, std::chrono::steady_clock::duration limit,
                                                      DialFailure& failure) {
  Dialed d = co_await dialWebSocket(std::move(ctx), std::move(url), std::move(headers), limit, failure, false);
  // Null after a failure, as `Dialed` is then empty; `failure` tells why.
  co_return std::move(d.ws);
}

asio::awaitable<std::unique_ptr<DataConn>> DataConn::dial(std::shared_ptr<CancelScope> ctx, std::string url,
                                                          HeaderList headers,
                                                          std::chrono::steady_clock::duration limit,
                                                          WsConn::DialFailure& failure) {
  Dialed d = co_await dialWebSocket(std::move(ctx), std::move(url), std::move(headers), limit, failure, true);
  // The bytes received behind the handshake are already inside the returned object, so the caller
  // has nothing further to pass on.
  co_return std::move(d.data);
}

}  // namespace cv
