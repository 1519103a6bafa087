#include "cloudsim/cloudsim.h"
#include "tunnel/control.h"
#include "tunnel/runnerhook.h"
#include "tunnel/status.h"

#include <gtest/gtest.h>

#include <thread>

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(ControlMessage, DecodesKeysInAnyCaseAndRejectsWrongTypes) {
  struct Case {
    std::string in;
    bool ok;
    std::string type, target, requestId;
    bool useTls;
  } cases[] = {
      {R"({"type":"open_tunnel","tunnelId":"t","target":"db","requestId":"r1","useTls":true})", true, "open_tunnel",
       "db", "r1", true},
      {R"({"TYPE":"ping","RequestID":"x"} trailing text)", true, "ping", "", "x", false},
      {R"({"Type":"PING"})", true, "PING", "", "", false},  // values are not folded
      {R"({"type":"open_tunnel","useTls":"true"})", false, "", "", "", false},
      {R"({"type":5})", false, "", "", "", false},
      {R"({"type":null,"target":"db","extra":{"a":[1]}})", true, "", "db", "", false},
      {R"(["ping"])", false, "", "", "", false},
      {"not json", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    ControlMessage m;
    Error err = decodeControlMessage(c.in, m);
    EXPECT_EQ(!err, c.ok) << c.in << ": " << errorText(err);
    if (!c.ok) continue;
    EXPECT_EQ(m.Type, c.type) << c.in;
    EXPECT_EQ(m.Target, c.target) << c.in;
    EXPECT_EQ(m.RequestID, c.requestId) << c.in;
    EXPECT_EQ(m.UseTls, c.useTls) << c.in;
  }
}

TEST(RegisterMessage, Bytes) {
  Config cfg;
  cfg.TunnelID = "site<a>&b";
  cfg.Targets = {{"db2", "x:1"}, {"db10", "y:2"}};
  EXPECT_EQ(encodeRegisterMessage(cfg, std::nullopt),
            R"({"type":"register","tunnelId":"site\u003ca\u003e\u0026b","targets":[{"name":"db10"},{"name":"db2"}]})"
            "\n");
  cfg.Targets.clear();
  EXPECT_EQ(encodeRegisterMessage(cfg, std::vector<std::string>{}),
            R"({"type":"register","tunnelId":"site\u003ca\u003e\u0026b","targets":[],"desktop":{"os":"linux","engines":[]}})"
            "\n");
}

TEST(KeyRejectedRetryDelay, DoublesToAMinute) {
  EXPECT_EQ(keyRejectedRetryDelay(1), 10s);
  EXPECT_EQ(keyRejectedRetryDelay(2), 20s);
  EXPECT_EQ(keyRejectedRetryDelay(3), 40s);
  EXPECT_EQ(keyRejectedRetryDelay(4), 60s);
  EXPECT_EQ(keyRejectedRetryDelay(9), 60s);
}

TEST(Status, SameStateAndMessageKeepSinceAndSkipListener) {
  std::vector<std::string> seen;
  setStatusListener([&](const gatewayStatus& s) { seen.push_back(s.State + ":" + s.Message); });
  setStatus("connecting", "Connecting to h:443...");
  auto first = getStatus();
  std::this_thread::sleep_for(2ms);
  setStatus("connecting", "Connecting to h:443...");
  EXPECT_EQ(getStatus().Since, first.Since);
  setStatus("error", "boom");
  setStatusListener(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting:Connecting to h:443...", "error:boom"}));
  EXPECT_GT(getStatus().Since, first.Since);
}

TEST(Runner, NoTargetsEndsAtOnceWithErrorStatus) {
  Config cfg;
  cfg.TunnelID = "t";
  cfg.ServerURL = "ws://127.0.0.1:1/ws/tunnels";
  runner.start(cfg);
  runner.stop();
  EXPECT_EQ(getStatus().State, "error");
  EXPECT_EQ(getStatus().Message, "No targets are configured.");
}

TEST(RunnerDeath, ExceptionEscapingTheGatewayTaskEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failingStart = [] {
    // The runner hook runs first inside the gateway task.
    InProcessRunner hook;
    hook.effectiveConfig = [](const Config&) -> Config { throw std::runtime_error("boom"); };
    registerInProcessRunner(hook);
    Config cfg;
    cfg.TunnelID = "t";
    runner.start(cfg);
    std::this_thread::sleep_for(10s);
  };
  EXPECT_EXIT(failingStart(), ::testing::ExitedWithCode(1),
              "The gateway stopped because of an internal error: std::runtime_error: boom\n  #0 ");
}

TEST(Runner, StopWhileWaitingToReconnectReturnsPromptlyAndKeepsStatus) {
  Config cfg;
  cfg.TunnelID = "t";
  cfg.ServerURL = "ws://127.0.0.1:1/ws/tunnels";  // nothing listens on port 1
  cfg.Targets = {{"db", "127.0.0.1:5432"}};
  runner.start(cfg);
  const std::string refused = "127.0.0.1:1 refused the connection. Check the server URL and port.";
  for (int i = 0; i < 200 && getStatus().Message != refused; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(getStatus().State, "error");
  ASSERT_EQ(getStatus().Message, refused);
  auto before = std::chrono::steady_clock::now();
  runner.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(getStatus().State, "error");
  runner.stop();  // a second stop has no effect
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

TEST(Runner, StopWhileConnectedClosesTheConnectionAndKeepsTheStatus) {
  cvsim::CloudSim sim;
  ASSERT_FALSE(sim.start());
  Config cfg;
  cfg.TunnelID = "t";
  cfg.ServerURL = sim.url();
  cfg.APIKey = "demo-key";
  cfg.Targets = {{"db", "127.0.0.1:1"}};
  runner.start(cfg);
  ASSERT_TRUE(sim.waitForRegister(10s));
  for (int i = 0; i < 200 && getStatus().State != "connected"; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(getStatus().State, "connected");
  runner.stop();
  EXPECT_EQ(getStatus().State, "connected");
  // A new start after a stop connects again, on a new connection.
  runner.start(cfg);
  EXPECT_TRUE(sim.waitForRegister(10s, 2));
  EXPECT_EQ(sim.controls().size(), 2u);
  runner.stop();
}

}  // namespace
}  // namespace cv
