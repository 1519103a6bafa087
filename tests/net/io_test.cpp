#include "net/io.h"

#include "base/log.h"
#include "support/procfs.h"

#include <future>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace cv {
namespace {

using namespace std::chrono_literals;

class Capture : public LogSink {
 public:
  bool writeEntry(std::string_view entry) override {
    std::lock_guard lock(mu);
    text.append(entry.substr(20));  // without the time stamp
    return true;
  }
  std::mutex mu;
  std::string text;
};

// The co_return, though never reached, makes this a coroutine, so the exception comes when it is
// awaited and not from the call.
asio::awaitable<void> failing() {
  throw std::runtime_error("boom");
  co_return;
}

asio::awaitable<void> succeeding(std::shared_ptr<int> ran) {
  ++*ran;
  co_return;
}

asio::awaitable<void> useReactor() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  asio::ip::tcp::socket socket(ex);
  socket.open(asio::ip::tcp::v4());
}

TEST(Runtime, DescriptorsAtRestDoNotDependOnWhichThreadsWereUsed) {
  runBlocking(useReactor());
  int atRest = cvtest::openFds(::getpid());
  // More connections than there are threads: every context serves some.
  for (int i = 0; i < 64; i++) runBlocking(useReactor());
  EXPECT_EQ(cvtest::openFds(::getpid()), atRest);
}

TEST(SpawnLogged, FailureIsLoggedAndEndsOnlyTheTask) {
  auto capture = std::make_shared<Capture>();
  setLogOutput(capture);
  std::promise<void> ended;
  spawnLogged(nextExecutor(), failing(), "Tunnel request for target db", [&] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  // The executor goes on serving other work.
  auto ran = std::make_shared<int>(0);
  std::promise<void> next;
  spawnLogged(nextExecutor(), succeeding(ran), "other", [&] { next.set_value(); });
  ASSERT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
  setLogOutput(stderrAndRingSink());
  EXPECT_EQ(*ran, 1);
  std::lock_guard lock(capture->mu);
  EXPECT_EQ(capture->text, "Tunnel request for target db failed with an internal error: boom\n");
}

TEST(SpawnGuardedDeath, FailureEndsTheProgramThroughTheCrashHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    spawnGuarded(nextExecutor(), failing());
    // Keeps the process alive while the task fails on the executor; returning from here would fail
    // the death test.
    std::this_thread::sleep_for(10s);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "The gateway stopped because of an internal error: std::runtime_error: boom\n");
}

}  // namespace
}  // namespace cv
