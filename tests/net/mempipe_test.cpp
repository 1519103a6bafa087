/*
 * Checks the in-memory pipe and its listener by starting one side of an exchange as a coroutine on
 * nextExecutor() and driving the other side from the test. Background operations hand back a
 * future, and a 50 ms timed wait on it shows that a write or a push is still pending before the
 * peer acts. Closing is checked from both sides: waiting operations must end, and later ones must
 * fail with a definite error.
 */
#include "net/mempipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace cv {
namespace {

using boost::system::error_code;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Blocks the calling thread until the coroutine ends and rethrows what it throws, so it must not
// be called from a thread the coroutine needs.
template <typename F>
auto runOn(F f) {
  return asio::co_spawn(nextExecutor(), std::move(f), asio::use_future).get();
}

TEST(MemPipe, WriteCompletesOnlyWhenAllIsRead) {
  auto [a, b] = makeMemPipe(nextExecutor(), nextExecutor());
  std::string payload(100000, 'x');
  auto writer = asio::co_spawn(nextExecutor(), [a = a, &payload]() -> asio::awaitable<size_t> {
    auto [ec, n] = co_await asio::async_write(*a, asio::buffer(payload), tuple);
    // An error yields 0 even after a partial write, so the size check at the end fails on it.
    co_return ec ? 0 : n;
  }, asio::use_future);
  // Nothing has been read yet: the write must still be waiting.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::string got = runOn([b = b]() -> asio::awaitable<std::string> {
    std::string out(100000, '\0');
    auto [ec, n] = co_await asio::async_read(*b, asio::buffer(out), tuple);
    co_return out.substr(0, n);
  });
  EXPECT_EQ(got, payload);
  EXPECT_EQ(writer.get(), payload.size());
}

TEST(MemPipe, CloseGivesEndOfStreamAndFailedWrites) {
  auto [a, b] = makeMemPipe(nextExecutor(), nextExecutor());
  auto reader = asio::co_spawn(nextExecutor(), [b = b]() -> asio::awaitable<error_code> {
    char buf[16];
    auto [ec, n] = co_await b->async_read_some(asio::buffer(buf), tuple);
    co_return ec;
  }, asio::use_future);
  // The reader may or may not have started waiting by now; end of stream is expected in either
  // order.
  a->close();
  EXPECT_EQ(reader.get(), asio::error::eof);
  error_code wec = runOn([b = b]() -> asio::awaitable<error_code> {
    auto [ec, n] = co_await b->async_write_some(asio::buffer("hi", 2), tuple);
    co_return ec;
  });
  EXPECT_EQ(wec, asio::error::broken_pipe);
}

TEST(MemListener, PushWaitsForAcceptOrClose) {
  memListener listener;
  auto [a, b] = makeMemPipe(nextExecutor(), nextExecutor());
  auto pushed = asio::co_spawn(nextExecutor(), listener.push(a), asio::use_future);
  EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto accepted = runOn([&]() -> asio::awaitable<std::shared_ptr<MemPipeEnd>> {
    error_code ec;
    co_return co_await listener.Accept(ec);
  });
  EXPECT_EQ(accepted, a);
  EXPECT_TRUE(pushed.get());

  auto late = asio::co_spawn(nextExecutor(), listener.push(b), asio::use_future);
  // The push may already be waiting or may start after this close; both must give false.
  listener.Close();
  EXPECT_FALSE(late.get());
  error_code ec = runOn([&]() -> asio::awaitable<error_code> {
    error_code e;
    co_await listener.Accept(e);
    co_return e;
  });
  EXPECT_EQ(ec, asio::error::bad_descriptor);
  listener.Close();  // closing twice is harmless
}

}  // namespace
}  // namespace cv
