// NetStream's reads that do not wait: several reads with one system call, the
// end of the stream among them, and nothing to read.
#include "net/netstream.h"

#include "support/sockets.h"
#include "support/targets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace cv {
namespace {

using namespace std::chrono_literals;

// Connects to 127.0.0.1:`port`.
std::unique_ptr<NetStream> connectTo(int port) {
  auto done = asio::co_spawn(
      nextExecutor(),
      [port]() -> asio::awaitable<std::unique_ptr<NetStream>> {
        tcp::socket s(co_await asio::this_coro::executor);
        auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             asio::as_tuple(asio::use_awaitable));
        if (ec) co_return nullptr;
        co_return std::make_unique<NetStream>(std::move(s));
      },
      asio::use_future);
  return done.get();
}

TEST(NetStream, TryReadManyFillsTheBuffersInOrderAndReportsTheEnd) {
  const std::string sent(100000, 'x');
  std::atomic<bool> release{false};
  cvtest::TcpServer server([&](int fd) {
    while (!release) std::this_thread::sleep_for(5ms);
    cvtest::sendAll(fd, sent);
  });
  auto stream = connectTo(server.port());
  ASSERT_TRUE(stream);
  std::vector<char> storage(4 * 32768);
  asio::mutable_buffer buffers[4];
  for (int i = 0; i < 4; i++) buffers[i] = asio::buffer(storage.data() + i * 32768, 32768);
  size_t sizes[4] = {};
  boost::system::error_code ec;

  EXPECT_EQ(stream->tryReadMany(buffers, sizes, ec), 0u);  // nothing sent yet
  EXPECT_EQ(ec, asio::error::would_block);

  release = true;
  size_t total = 0;
  std::vector<size_t> reads;
  for (int attempt = 0; attempt < 500 && ec != asio::error::eof; attempt++) {
    size_t got = stream->tryReadMany(buffers, sizes, ec);
    for (size_t i = 0; i < got; i++) {
      EXPECT_GT(sizes[i], 0u);
      // As back-to-back reads of one buffer each: only the last may be short.
      if (i + 1 < got) {
        EXPECT_EQ(sizes[i], 32768u);
      }
      EXPECT_LE(sizes[i], 32768u);
      total += sizes[i];
      reads.push_back(sizes[i]);
    }
    if (ec == asio::error::would_block) std::this_thread::sleep_for(5ms);
    else if (ec != asio::error::eof) ADD_FAILURE() << ec.message();
  }
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(total, sent.size());
  EXPECT_GE(reads.size(), 4u);  // 100000 bytes cannot come in fewer reads of 32768
}

}  // namespace
}  // namespace cv
