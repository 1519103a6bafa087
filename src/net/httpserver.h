// One HTTP/1.1 server loop for any stream (a pipe end, a TCP socket, a TLS
// stream): requests one after another on a connection, a header limit, a
// body limit that the server sets from each request's head, answers to
// "Expect: 100-continue", and the loop's own 400/431/413 answers to requests
// it cannot take. A server says what it answers by overriding three hooks.
#pragma once

#include "net/io.h"
#include "net/readahead.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace cv {

class MemPipeEnd;
using tcp = asio::ip::tcp;

using HttpHead = boost::beast::http::request_header<>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The body limit that lets a body of any size through.
inline constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();

// What a server decides from a request's head.
struct HeadVerdict {
  // Answer at once; the body is not read.
  std::optional<HttpResponse> answer;
  // Otherwise: read a body of at most this many bytes, else answer 413.
  uint64_t bodyLimit = 0;

  static HeadVerdict answerNow(HttpResponse res) { return {std::move(res), 0}; }
  static HeadVerdict readBody(uint64_t limit) { return {std::nullopt, limit}; }
};

// How a connection ended: the step that failed ("read header", "read body",
// "write continue", "write") with its error, or no step when the client
// closed between requests or a response ended the connection.
struct HttpSessionEnd {
  const char* step = "";
  boost::system::error_code ec;
};

// A connection's time limit, armed from a server's hooks (for a header, a
// body, an answer): runs `close` when the limit passes before the next arm()
// or cancel(). Used on the connection's executor.
class ConnectionDeadline {
 public:
  ConnectionDeadline(asio::any_io_executor executor, std::function<void()> close)
      : executor_(std::move(executor)), close_(std::move(close)) {}
  void arm(std::chrono::steady_clock::duration limit) { deadline_.emplace(executor_, limit, close_); }
  void cancel() { deadline_.reset(); }

 private:
  asio::any_io_executor executor_;
  std::function<void()> close_;
  std::optional<Deadline> deadline_;
};

class HttpServer {
 public:
  // Request heads larger than `headerLimit` bytes get 431.
  explicit HttpServer(size_t headerLimit) : headerLimit_(headerLimit) {}
  virtual ~HttpServer() = default;

  // Sees each request's head before its body is read: answers at once or
  // sets the body limit.
  virtual HeadVerdict onHead(const HttpHead& head) = 0;
  // Answers a whole request. `gone` is cancelled when the client goes away.
  virtual asio::awaitable<HttpResponse> onRequest(HttpRequest req, std::shared_ptr<CancelScope> gone) = 0;
  // The header step: may add or change headers of every response, the
  // loop's own refusals included (not of the interim "100 Continue").
  virtual void finishHeaders(HttpResponse& res) {}
  // The answer to a body over the limit (before the header step).
  virtual HttpResponse bodyTooLargeAnswer();

  // Serves the requests of one connection until it ends, on the stream's
  // executor. `stream` is a stream or a shared_ptr to one; see
  // ReadAheadStream. The server must outlive the call.
  template <typename Stream>
  asio::awaitable<HttpSessionEnd> serve(Stream stream);

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  // The loop's own answer to a request that failed to be read, if it gets one.
  std::optional<HttpResponse> refusal(const boost::system::error_code& ec);
  static bool expectsContinue(const HttpHead& head);
  static bool bodyTooLarge(const Parser& parser, uint64_t limit);
  // Sets the version and the connection's fate, runs the header step and
  // frames the body. Returns whether the connection carries on.
  bool finish(HttpResponse& res, bool keepAlive);

  // One request and its answer; the end of the connection, if it ends.
  template <typename S>
  asio::awaitable<std::optional<HttpSessionEnd>> serveRequest(S& conn, boost::beast::flat_buffer& buffer);
  template <typename S>
  static asio::awaitable<boost::system::error_code> send(S& stream, HttpResponse& res);

  size_t headerLimit_;
};

template <typename S>
asio::awaitable<boost::system::error_code> HttpServer::send(S& stream, HttpResponse& res) {
  auto [ec, n] = co_await boost::beast::http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <typename Stream>
asio::awaitable<HttpSessionEnd> HttpServer::serve(Stream stream) {
  ReadAheadStream<Stream> conn(std::move(stream));
  boost::beast::flat_buffer buffer;
  for (;;) {
    std::optional<HttpSessionEnd> end = co_await serveRequest(conn, buffer);
    if (end) co_return *end;
  }
}

template <typename S>
asio::awaitable<std::optional<HttpSessionEnd>> HttpServer::serveRequest(S& conn, boost::beast::flat_buffer& buffer) {
  namespace http = boost::beast::http;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  Parser parser;
  parser.header_limit(headerLimit_);
  parser.body_limit(kNoBodyLimit);  // the verdict on the head sets it
  auto [ec, n] = co_await http::async_read_header(conn, buffer, parser, tuple);
  const char* step = "read header";
  if (!ec) {
    HeadVerdict verdict = onHead(parser.get().base());
    if (verdict.answer) {
      // An unread body leaves the connection unfit for another request.
      bool more = finish(*verdict.answer, parser.is_done() && parser.get().keep_alive());
      if (auto wec = co_await send(conn, *verdict.answer)) co_return HttpSessionEnd{"write", wec};
      if (!more) co_return HttpSessionEnd{};
      co_return std::nullopt;
    }
    step = "read body";
    parser.body_limit(verdict.bodyLimit);
    if (bodyTooLarge(parser, verdict.bodyLimit)) {
      ec = http::error::body_limit;
    } else if (expectsContinue(parser.get().base())) {
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      std::tie(ec, n) = co_await http::async_write(conn, proceed, tuple);
      if (ec) step = "write continue";
    }
    if (!ec) std::tie(ec, n) = co_await http::async_read(conn, buffer, parser, tuple);
  }
  if (ec) {
    if (ec == http::error::end_of_stream) co_return HttpSessionEnd{};
    if (auto res = refusal(ec)) {
      finish(*res, false);
      co_await send(conn, *res);
    }
    co_return HttpSessionEnd{step, ec};
  }

  HttpRequest req = parser.release();
  bool keepAlive = req.keep_alive();
  HttpResponse res = co_await onRequest(std::move(req), conn.gone());
  bool more = finish(res, keepAlive);
  if (auto wec = co_await send(conn, res)) co_return HttpSessionEnd{"write", wec};
  if (!more) co_return HttpSessionEnd{};
  co_return std::nullopt;
}

// Compiled once, in httpserver.cpp, for the streams the program serves.
extern template asio::awaitable<HttpSessionEnd> HttpServer::serve(std::shared_ptr<MemPipeEnd>);
extern template asio::awaitable<HttpSessionEnd> HttpServer::serve(tcp::socket);

}  // namespace cv
