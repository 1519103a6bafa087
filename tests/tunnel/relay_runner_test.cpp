// Which tunnels of "runner" the program's own script runner serves: only
// those whose configuration gives "runner" to it, even when an earlier run in
// the same process started the runner.
#include "cloudsim/cloudsim.h"
#include "net/mempipe.h"
#include "script/endpoint.h"
#include "support/targets.h"
#include "tunnel/relay.h"
#include "tunnel/runnerhook.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(RelayRunner, TheTableDecidesWhetherTheRunnerInThisProcessServes) {
  cvsim::CloudSim sim;
  ASSERT_FALSE(sim.start());
  auto echo = cvtest::echoServer();
  // A runner that an earlier run left listening.
  auto* listener = new memListener();  // outlives the relay tasks
  InProcessRunner earlier;
  earlier.listener = [listener] { return listener; };
  registerInProcessRunner(earlier);

  Config cfg{"site-a", sim.url(), "demo-key", {{"runner", echo->addr()}}, false};
  handleTunnelRequest({"open_tunnel", "site-a", "runner", "r1", false}, cfg);
  auto data = sim.waitForData("r1", 10s);
  ASSERT_TRUE(data);
  data.sendBinary("to the table's address");
  EXPECT_EQ(data.readBytes(22, 5s), "to the table's address");
  data.close(1000);

  cfg.Targets["runner"] = kInProcessRunnerAddress;
  handleTunnelRequest({"open_tunnel", "site-a", "runner", "r2", false}, cfg);
  auto accepted = asio::co_spawn(
      nextExecutor(),
      [listener]() -> asio::awaitable<std::shared_ptr<MemPipeEnd>> {
        boost::system::error_code ec;
        co_return co_await listener->Accept(ec);
      },
      asio::use_future);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto pipe = accepted.get();
  ASSERT_TRUE(pipe);
  pipe->close();
  registerScriptRunner();  // as the program has it
}

}  // namespace
}  // namespace cv
