#include "tunnel/targetstatus.h"

#include "base/json.h"
#include "base/log.h"
#include "support/sockets.h"
#include "support/targets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace cv {
namespace {

using namespace std::chrono_literals;

// Records what the reporting task sends; sends fail after `failAfter`.
struct RecordingConn {
  std::vector<std::string> texts;
  size_t failAfter = SIZE_MAX;
  size_t calls = 0;

  asio::awaitable<Error> writeText(std::string_view text) {
    calls++;
    if (texts.size() >= failAfter) co_return Error::make("broken pipe");
    texts.emplace_back(text);
    co_return Error{};
  }
};

// The log lines written while `body` runs.
class LogCapture : public LogSink {
 public:
  std::mutex mu;
  std::string text;
  bool writeEntry(std::string_view entry) override {
    std::lock_guard l(mu);
    text += entry;
    return true;
  }
};

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    reportInterval = 50ms;
    setLogOutput(capture);
  }
  void TearDown() override {
    reportInterval = 60000ms;
    setLogOutput(stderrAndRingSink());
  }
  // Runs the reporting task until `passes` passes are done or it ends.
  void run(const Config& cfg, std::chrono::milliseconds forHowLong) {
    auto done = std::make_shared<CancelScope>();
    // The lambda holds its own shared_ptr, so the connection lives as long as the task that sends
    // through it.
    auto send = [conn = conn](std::string_view text) { return conn->writeText(text); };
    auto f = asio::co_spawn(nextExecutor(), reportTargetStatus(cfg, send, done), asio::use_future);
    // On a timeout the task is asked to stop; get() then waits for its real end and rethrows what
    // it threw.
    if (f.wait_for(forHowLong) == std::future_status::timeout) done->cancel();
    f.get();
  }
  int logged(const std::string& s) {
    int n = 0;
    for (size_t p = capture->text.find(s); p != std::string::npos; p = capture->text.find(s, p + 1)) n++;
    return n;
  }

  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
};

TEST_F(Report, AllReachableIsReportedOnce) {
  auto echo = cvtest::echoServer();
  Config cfg;
  cfg.Targets = {{"a", echo->addr()}, {"runner", "in-process script runner"}};
  // 500 ms covers several 50 ms intervals, so a single text shows that later passes sent nothing.
  run(cfg, 500ms);
  ASSERT_EQ(conn->texts.size(), 1u);
  json::value v;
  ASSERT_FALSE(parseJson(conn->texts[0], v));
  EXPECT_EQ(v.at("targets").at(1).at("statusMessage").as_string(), "Built-in script runner.");
  EXPECT_EQ(echo->accepted(), 1);  // a reachable target is not tested again
}

TEST_F(Report, UnreachableTargetIsReportedEveryPassButLoggedOnce) {
  auto echo = cvtest::echoServer();
  const int deadPort = cvtest::closedLoopbackPort();
  Config cfg;
  cfg.Targets = {{"a", echo->addr()}, {"b", "127.0.0.1:" + std::to_string(deadPort)}};
  run(cfg, 2500ms);  // seconds pass, so b gets new check times
  ASSERT_GE(conn->texts.size(), 2u);
  EXPECT_EQ(logged("Target b is not reachable: Nothing accepts connections on 127.0.0.1:" + std::to_string(deadPort)),
            1);
  json::value first, last;
  ASSERT_FALSE(parseJson(conn->texts.front(), first));
  ASSERT_FALSE(parseJson(conn->texts.back(), last));
  EXPECT_EQ(first.at("targets").at(0), last.at("targets").at(0));  // a copied unchanged
  EXPECT_EQ(echo->accepted(), 1);
}

TEST_F(Report, FailedWriteEndsTheTask) {
  Config cfg;
  cfg.Targets = {{"b", "127.0.0.1:1"}};
  conn->failAfter = 0;
  auto before = std::chrono::steady_clock::now();
  run(cfg, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(conn->calls, 1u);  // no second pass after the failed write
}

}  // namespace
}  // namespace cv
