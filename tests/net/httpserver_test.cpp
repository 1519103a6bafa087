/*
 * Runs an echo server over real sessions and checks both what a client reads back and how each
 * session reports its end. A transport's connect makes a joined pair of streams, spawns the
 * server's serve on one end and gives the other, with the future of the session's result, to a
 * Client. The Client starts its coroutines on the stream's executor while the test thread blocks
 * on their futures. Each test declares the server before the client, so the client is destroyed
 * first and its destructor can wait for a session that still calls the server.
 */
#include "net/httpserver.h"

#include "net/mempipe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <gtest/gtest.h>

namespace cv {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Echoes the target and the body of requests with bodies of up to 16 bytes;
// answers "/forbidden" from the head; "/wait" waits until the client goes
// away. The header step marks every response.
class EchoServer : public HttpServer {
 public:
  EchoServer() : HttpServer(1024) {}

  HeadVerdict onHead(const HttpHead& head) override {
    if (head.target() == "/forbidden") {
      HttpResponse res{http::status::forbidden, 11};
      res.body() = "forbidden\n";
      return HeadVerdict::answerNow(std::move(res));
    }
    // The refusal cases below are built around this limit: a Content-Length of 17 is one over, and
    // two chunks of 10 bytes come to 20.
    return HeadVerdict::readBody(16);
  }

  asio::awaitable<HttpResponse> onRequest(HttpRequest req, std::shared_ptr<CancelScope> gone) override {
    handled++;
    // A sleep cut short gives false, and the handler still returns a response, which the session
    // then fails to write. The promise takes one value, so a server can be sent "/wait" only once.
    if (req.target() == "/wait") waited.set_value(co_await sleepFor(60s, gone));
    HttpResponse res{http::status::ok, 11};
    res.body() = std::string(req.target()) + " " + req.body();
    co_return res;
  }

  void finishHeaders(HttpResponse& res) override { res.set("X-Frame-Options", "DENY"); }

  std::atomic<int> handled{0};
  std::promise<bool> waited;  // whether "/wait" slept its full time
};

struct Reply {
  int status = 0;
  std::string body;
  bool keepAlive = false;
  std::string frameOptions;
};

tcp::socket& streamOf(tcp::socket& s) { return s; }
MemPipeEnd& streamOf(const std::shared_ptr<MemPipeEnd>& s) { return *s; }

// The client end of one connection that the server serves.
template <typename S>
class Client {
 public:
  Client(S stream, std::future<HttpSessionEnd> end) : stream_(std::move(stream)), end_(std::move(end)) {}
  // Ends the connection and waits for its session: the server it calls into
  // must not go before the session does.
  ~Client() {
    // end() takes the result out of the future and leaves it invalid; the session is over by then,
    // so nothing is left to wait for.
    if (!end_.valid()) return;
    run([this]() -> asio::awaitable<void> {
      close();
      co_return;
    });
    // wait() leaves an exception from the session in the future, where get() would throw it out of
    // the destructor.
    end_.wait();
  }

  // Sends raw bytes (if any) and reads one response.
  std::optional<Reply> exchange(std::string request) {
    return run([this, request]() -> asio::awaitable<std::optional<Reply>> {
      if (!request.empty()) {
        auto [wec, wn] = co_await asio::async_write(streamOf(stream_), asio::buffer(request), tuple);
        if (wec) co_return std::nullopt;
      }
      http::response<http::string_body> res;
      auto [rec, rn] = co_await http::async_read(streamOf(stream_), buffer_, res, tuple);
      if (rec) co_return std::nullopt;
      co_return Reply{static_cast<int>(res.result_int()), res.body(), res.keep_alive(),
                      std::string(res["X-Frame-Options"])};
    });
  }

  void send(std::string request) {
    run([this, request]() -> asio::awaitable<void> {
      co_await asio::async_write(streamOf(stream_), asio::buffer(request), tuple);
    });
  }

  // True when the server closes the connection within a few seconds.
  bool closedByServer() {
    // Reads one byte and counts only an end of stream as closed: a stray byte or another error
    // gives false. Bytes already in buffer_ are not looked at.
    auto closed = asio::co_spawn(
        streamOf(stream_).get_executor(),
        [this]() -> asio::awaitable<bool> {
          char c;
          auto [ec, n] = co_await streamOf(stream_).async_read_some(asio::buffer(&c, 1), tuple);
          co_return ec == asio::error::eof;
        },
        asio::use_future);
    if (closed.wait_for(5s) == std::future_status::ready) return closed.get();
    // The pending read refers to this Client, so it is ended by closing the stream and waited for
    // before returning.
    run([this]() -> asio::awaitable<void> {
      close();
      co_return;
    });
    closed.wait();
    return false;
  }

  void close() {
    // Only the branch that fits S is compiled. The error_code overload does not throw, so a socket
    // that is already closed can be closed again from the destructor.
    if constexpr (std::is_same_v<S, tcp::socket>) {
      error_code ec;
      stream_.close(ec);
    } else {
      stream_->close();
    }
  }
  HttpSessionEnd end() { return end_.get(); }

 private:
  template <typename F>
  auto run(F f) {
    // co_spawn keeps the function object until its coroutine ends, so the lambdas' captures stay
    // valid across each co_await. get() blocks the caller and must not be called on the executor's
    // own thread, where it could wait for itself.
    return asio::co_spawn(streamOf(stream_).get_executor(), std::move(f), asio::use_future).get();
  }

  S stream_;
  std::future<HttpSessionEnd> end_;
  // Kept between calls because a read may take in bytes beyond the current response, and the next
  // exchange has to begin with them.
  boost::beast::flat_buffer buffer_;
};

struct OverPipe {
  static Client<std::shared_ptr<MemPipeEnd>> connect(HttpServer& server) {
    auto [mine, theirs] = makeMemPipe(nextExecutor(), nextExecutor());
    auto ex = theirs->get_executor();
    // The braces build the Client directly in the caller's variable; its declared destructor and
    // its future leave it neither movable nor copyable.
    return {mine, asio::co_spawn(ex, server.serve(theirs), asio::use_future)};
  }
};

struct OverTcp {
  static Client<tcp::socket> connect(HttpServer& server) {
    // Port 0 lets the system choose a free port. The connect below succeeds before accept is
    // called because the listening socket queues it, so one thread can do both in this order.
    tcp::acceptor acceptor(nextExecutor(), {asio::ip::address_v4::loopback(), 0});
    tcp::socket mine(nextExecutor());
    mine.connect(acceptor.local_endpoint());
    tcp::socket theirs = acceptor.accept(nextExecutor());
    // Taken before the spawn, since function arguments are evaluated in no fixed order and theirs
    // might be moved from first.
    auto ex = theirs.get_executor();
    return {std::move(mine), asio::co_spawn(ex, server.serve(std::move(theirs)), asio::use_future)};
  }
};

template <typename T>
class HttpServerOver : public ::testing::Test {};
using Transports = ::testing::Types<OverPipe, OverTcp>;
TYPED_TEST_SUITE(HttpServerOver, Transports);

TYPED_TEST(HttpServerOver, KeepAliveUntilConnectionClose) {
  EchoServer server;
  auto client = TypeParam::connect(server);
  struct Step {
    std::string request;
    int status;
    std::string body;
    bool keepAlive;
  } steps[] = {
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 200, "/a ", true},
      {"POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz", 200, "/b xyz", true},
      // Answered from the head, and no body is left unread: the connection stays.
      {"GET /forbidden HTTP/1.1\r\nHost: h\r\n\r\n", 403, "forbidden\n", true},
      {"GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200, "/c ", false},
  };
  for (const auto& s : steps) {
    auto res = client.exchange(s.request);
    ASSERT_TRUE(res) << s.request;
    EXPECT_EQ(res->status, s.status) << s.request;
    EXPECT_EQ(res->body, s.body) << s.request;
    EXPECT_EQ(res->keepAlive, s.keepAlive) << s.request;
    EXPECT_EQ(res->frameOptions, "DENY") << s.request;
  }
  // Asked before end(), which would block for as long as the server kept the connection open.
  EXPECT_TRUE(client.closedByServer());
  HttpSessionEnd end = client.end();
  EXPECT_STREQ(end.step, "");
  EXPECT_FALSE(end.ec) << end.ec.message();
  EXPECT_EQ(server.handled, 3);
}

TEST(HttpServer, ContinueIsAnsweredBeforeTheBodyIsSent) {
  EchoServer server;
  auto client = OverPipe::connect(server);
  auto res = client.exchange("POST /b HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 100);
  EXPECT_EQ(res->frameOptions, "");  // an interim answer skips the header step
  EXPECT_EQ(server.handled, 0);
  res = client.exchange("hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "/b hello");
}

TEST(HttpServer, RefusalsPassTheHeaderStepAndEndTheConnection) {
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string step;  // the failed step the session reports
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400, "400 Bad Request", "read header"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large", "read header"},
      // A declared length over the limit is refused before any "100 Continue".
      {"POST /b HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n", 413,
       "413 Payload Too Large", "read body"},
      {"POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       413, "413 Payload Too Large", "read body"},
      // Answered from the head while a body larger than any limit is still
      // being sent.
      {"POST /forbidden HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1000000000000\r\n\r\n" +
           std::string(1000, 'x'),
       403, "forbidden\n", ""},
  };
  for (const auto& c : cases) {
    EchoServer server;
    auto client = OverPipe::connect(server);
    auto res = client.exchange(c.request);
    ASSERT_TRUE(res) << c.request;
    EXPECT_EQ(res->status, c.status) << c.request;
    EXPECT_EQ(res->body, c.body) << c.request;
    EXPECT_EQ(res->frameOptions, "DENY") << c.request;
    EXPECT_FALSE(res->keepAlive) << c.request;
    EXPECT_TRUE(client.closedByServer()) << c.request;
    // An answer given from the head leaves step empty although the connection closes: it counts as
    // a normal end, not a failed step.
    EXPECT_EQ(client.end().step, c.step) << c.request;
    EXPECT_EQ(server.handled, 0) << c.request;
  }
}

TEST(HttpServer, ClientGoingAwayCancelsTheHandler) {
  EchoServer server;
  auto client = OverPipe::connect(server);
  auto waited = server.waited.get_future();
  client.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  client.close();
  // Blocks until the handler wakes; false means that the scope ended the sleep, not the 60
  // seconds.
  EXPECT_FALSE(waited.get());
  EXPECT_STREQ(client.end().step, "write");
}

}  // namespace
}  // namespace cv
