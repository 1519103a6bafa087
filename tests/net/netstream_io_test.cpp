// NetStream's reads and writes over plain TCP as callers see them, with a
// peer made of Asio sockets only: the same on every platform, whichever way
// the platform moves the bytes.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/netstream.h"

#include <atomic>
#include <thread>

namespace cv {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A connected pair on loopback: the stream under test and its peer.
struct Pair {
  std::unique_ptr<NetStream> stream;
  tcp::socket peer;
};

asio::awaitable<Pair> connectPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  auto [ec] = co_await client.async_connect(acceptor.local_endpoint(), tok);
  EXPECT_FALSE(ec) << ec.message();
  auto [acceptEc, peer] = co_await acceptor.async_accept(tok);
  EXPECT_FALSE(acceptEc) << acceptEc.message();
  co_return Pair{std::make_unique<NetStream>(std::move(client)), std::move(peer)};
}

TEST(NetStreamIo, ReadManyFillsTheBuffersInOrderAsBackToBackReads) {
  const std::string sent = pattern(300000);
  auto [received, reads] =
      runBlocking([&]() -> asio::awaitable<std::pair<std::string, std::vector<std::vector<size_t>>>> {
        Pair p = co_await connectPair();
        // The peer sends in pieces while the stream reads, so that reads find some or all of it there.
        auto send = [&]() -> asio::awaitable<void> {
          for (size_t off = 0; off < sent.size(); off += 70000) {
            co_await asio::async_write(
                p.peer, asio::buffer(sent.data() + off, std::min<size_t>(70000, sent.size() - off)), tok);
          }
          p.peer.shutdown(tcp::socket::shutdown_send);
        };
        std::string got;
        std::vector<std::vector<size_t>> shapes;
        auto receive = [&]() -> asio::awaitable<void> {
          std::string storage(4 * 32768, '\0');
          asio::mutable_buffer buffers[4];
          for (int i = 0; i < 4; i++) buffers[i] = asio::buffer(storage.data() + i * 32768, 32768);
          for (;;) {
            size_t sizes[4] = {};
            error_code ec;
            const size_t count = co_await p.stream->readMany(buffers, sizes, ec);
            if (ec) {
              EXPECT_EQ(ec, asio::error::eof) << ec.message();
              EXPECT_EQ(count, 0u);
              break;
            }
            EXPECT_GE(count, 1u);
            shapes.emplace_back(sizes, sizes + count);
            for (size_t i = 0; i < count; i++) got.append(storage.data() + i * 32768, sizes[i]);
          }
        };
        co_await (send() && receive());
        co_return std::pair(got, shapes);
      }());
  EXPECT_EQ(received, sent);
  for (const auto& shape : reads) {
    for (size_t i = 0; i < shape.size(); i++) {
      EXPECT_GT(shape[i], 0u);
      if (i + 1 < shape.size()) {
        EXPECT_EQ(shape[i], 32768u) << "only the last buffer of a read may be short";
      }
    }
  }
}

TEST(NetStreamIo, WriteAllSendsEveryBufferInOrder) {
  const std::string a = pattern(700000), c = pattern(3000000).substr(1);
  const std::string expected = a + "b" + c;
  auto [written, received] = runBlocking([&]() -> asio::awaitable<std::pair<size_t, std::string>> {
    Pair p = co_await connectPair();
    // The peer reads only once the writes are under way: they fill the
    // socket's buffers and wait for room.
    std::string got;
    auto read = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(p.peer.get_executor(), 200ms);
      co_await pause.async_wait(tok);
      auto [ec, n] = co_await asio::async_read(p.peer, asio::dynamic_buffer(got), tok);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      p.peer.close();  // ends the lingering close
    };
    size_t n = 0;
    auto write = [&]() -> asio::awaitable<void> {
      asio::const_buffer buffers[] = {asio::buffer(a), asio::const_buffer(), asio::buffer("b", 1), asio::buffer(c)};
      error_code ec;
      n = co_await p.stream->writeAll(std::span<asio::const_buffer>(buffers), ec);
      EXPECT_FALSE(ec) << ec.message();
      co_await p.stream->lingeringClose(10s);
    };
    co_await (read() && write());
    co_return std::pair(n, got);
  }());
  EXPECT_EQ(written, expected.size());
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(NetStreamIo, CancelEndsTheReadInProgressAndEveryLaterCall) {
  auto codes = runBlocking([]() -> asio::awaitable<std::vector<error_code>> {
    Pair p = co_await connectPair();
    NetStream& stream = *p.stream;
    asio::steady_timer later(co_await asio::this_coro::executor, 100ms);
    later.async_wait([&stream](const error_code&) { stream.cancel(); });
    std::vector<error_code> out(4);
    char buffer[16];
    co_await stream.readSome(asio::buffer(buffer),
                             out[0]);  // the peer sends nothing
    // Bytes that arrive later are not read either.
    co_await asio::async_write(p.peer, asio::buffer("late", 4), tok);
    co_await stream.readSome(asio::buffer(buffer), out[1]);
    asio::mutable_buffer two[2] = {asio::buffer(buffer, 8), asio::buffer(buffer + 8, 8)};
    size_t sizes[2];
    co_await stream.readMany(two, sizes, out[2]);
    co_await stream.writeAll(asio::buffer("x", 1), out[3]);
    co_return out;
  }());
  for (size_t i = 0; i < codes.size(); i++) EXPECT_EQ(codes[i], asio::error::operation_aborted) << i;
}

// A peer that never stops sending, on a thread of its own, so that there is
// always something to read: the close still ends when its limit passes.
TEST(NetStreamIo, LingeringCloseEndsAtItsLimitWhileThePeerKeepsSending) {
  asio::io_context peerContext;
  tcp::acceptor acceptor(peerContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> sending{true};
  std::thread peer([&] {
    tcp::socket s = acceptor.accept();
    const std::string chunk(1 << 16, 'x');
    error_code ec;
    while (sending && !ec) asio::write(s, asio::buffer(chunk), ec);
  });
  auto took = runBlocking([&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
    tcp::socket client(co_await asio::this_coro::executor);
    auto [ec] = co_await client.async_connect(acceptor.local_endpoint(), tok);
    EXPECT_FALSE(ec) << ec.message();
    NetStream stream(std::move(client));
    char first[1];
    error_code readEc;
    co_await stream.readSome(asio::buffer(first), readEc);  // the peer is sending
    auto start = std::chrono::steady_clock::now();
    co_await stream.lingeringClose(200ms);
    co_return std::chrono::steady_clock::now() - start;
  }());
  sending = false;
  peer.join();
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace cv
