#include "base/platform.h"
#include "cloudsim/cloudsim.h"
#include "support/eventually.h"
#include "support/sockets.h"
#include "support/targets.h"
#include "tunnel/control.h"
#include "tunnel/runnerhook.h"
#include "tunnel/status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace cv {
namespace {

using namespace std::chrono_literals;

// Keys match in any letter case and unknown ones are ignored. A null counts as an absent value,
// and text after the closing brace is accepted, while a value of the wrong type or a top-level
// array fails the whole message.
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
    // The fields of a rejected message are not compared.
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
            R"({"type":"register","tunnelId":"site\u003ca\u003e\u0026b","targets":[],"desktop":{"os":")" +
                std::string(systemName()) + R"(","engines":[]}})" "\n");
}

TEST(KeyRejectedRetryDelay, DoublesToAMinute) {
  EXPECT_EQ(keyRejectedRetryDelay(1), 10s);
  EXPECT_EQ(keyRejectedRetryDelay(2), 20s);
  EXPECT_EQ(keyRejectedRetryDelay(3), 40s);
  // The delay is 10 s doubled for every further rejection: 10, 20, 40. The fourth would be 80 s
  // and is cut to 60 s.
  EXPECT_EQ(keyRejectedRetryDelay(4), 60s);
  EXPECT_EQ(keyRejectedRetryDelay(9), 60s);
}

TEST(Status, SameStateAndMessageKeepSinceAndSkipListener) {
  std::vector<std::string> seen;
  setStatusListener([&](const gatewayStatus& s) { seen.push_back(s.State + ":" + s.Message); });
  setStatus("connecting", "Connecting to h:443...");
  auto first = getStatus();
  // Lets the clock move on, so that a Since wrongly renewed by the repeated call would differ.
  std::this_thread::sleep_for(2ms);
  setStatus("connecting", "Connecting to h:443...");
  EXPECT_EQ(getStatus().Since, first.Since);
  setStatus("error", "boom");
  // The listener refers to the local `seen`, so it must be removed before the test returns.
  setStatusListener(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting:Connecting to h:443...", "error:boom"}));
  EXPECT_GT(getStatus().Since, first.Since);
}

TEST(Runner, NoTargetsEndsAtOnceWithErrorStatus) {
  Config cfg;
  cfg.TunnelID = "t";
  cfg.ServerURL = "ws://127.0.0.1:1/ws/tunnels";
  runner.start(cfg);
  // The status is read straight after this without polling, which relies on stop() returning once
  // the gateway task has ended.
  runner.stop();
  EXPECT_EQ(getStatus().State, "error");
  EXPECT_EQ(getStatus().Message, "No targets are configured.");
}

TEST(RunnerDeath, ExceptionEscapingTheGatewayTaskEndsTheProgram) {
  // The threadsafe style runs the statement in a freshly started process, which suits code that
  // creates threads; the hook registered there does not reach the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failingStart = [] {
    // The runner hook runs first inside the gateway task.
    InProcessRunner hook;
    hook.effectiveConfig = [](const Config&) -> Config { throw std::runtime_error("boom"); };
    registerInProcessRunner(hook);
    Config cfg;
    cfg.TunnelID = "t";
    runner.start(cfg);
    // Keeps the child process alive while the gateway thread fails. If it did not end the program,
    // the lambda would return and the death test would fail.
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
  // Polls for up to 2 s (200 times 10 ms), because the refusal is reported from the gateway's own
  // thread.
  for (int i = 0; i < 200 && getStatus().Message != refused; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(getStatus().State, "error");
  ASSERT_EQ(getStatus().Message, refused);
  auto before = std::chrono::steady_clock::now();
  runner.stop();
  // A stop that sat out the wait before the next attempt would show up as a long delay here.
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
  // The simulator can see the register message before the gateway has set its status, so the state
  // is polled.
  for (int i = 0; i < 200 && getStatus().State != "connected"; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(getStatus().State, "connected");
  runner.stop();
  EXPECT_EQ(getStatus().State, "connected");
  // A new start after a stop connects again, on a new connection.
  runner.start(cfg);
  // The first registration is still on record, so the 2 asks for the second one.
  EXPECT_TRUE(sim.waitForRegister(10s, 2));
  EXPECT_EQ(sim.controls().size(), 2u);
  runner.stop();
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

using cvtest::eventually;

Config simConfig(const cvsim::CloudSim& sim) {
  Config cfg;
  cfg.TunnelID = "t";
  cfg.ServerURL = sim.url();
  cfg.APIKey = "demo-key";
  // No tunnel is opened in these tests, so the target's address is never dialled and need not have
  // a listener.
  cfg.Targets = {{"db", "127.0.0.1:1"}};
  return cfg;
}

// The control connection's times shortened for one test.
class KeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first change, and changed before the gateway runs, so that it starts with
    // the short times.
    saved_ = controlTimings;
    controlTimings.readLimit = 600ms;
    controlTimings.reconnectDelay = 100ms;
    ASSERT_FALSE(sim.start());
  }
  void TearDown() override {
    // The gateway stops before the timings are restored, so they do not change under a running
    // connection.
    runner.stop();
    controlTimings = saved_;
  }
  // Kept apart from SetUp so that a test can choose keepaliveInterval first. A fatal check in here
  // leaves only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start() {
    runner.start(simConfig(sim));
    ASSERT_TRUE(sim.waitForRegister(10s));
  }
  cvsim::CloudSim sim;

 private:
  ControlTimings saved_;
};

// A server that sends nothing but answers the ping frames stays connected:
// every pong moves the read limit.
TEST_F(KeepAlive, PingFramesAtTheIntervalAndTheirPongsKeepAQuietServerConnected) {
  controlTimings.keepaliveInterval = 100ms;
  ASSERT_NO_FATAL_FAILURE(start());
  std::this_thread::sleep_for(2s);  // more than three read limits
  auto controls = sim.controls();
  // A dropped connection would be replaced after the 100 ms reconnect delay and add a second
  // record.
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_FALSE(controls[0].ended);
  // 2 s at 100 ms gives about 20 pings; the low bound leaves room for a slow machine.
  EXPECT_GE(controls[0].pingFrames, 8);  // about 20
  EXPECT_LE(controls[0].pingFrames, 25);
}

// Without ping frames the server's messages move the read limit; once they
// stop, the limit ends the connection.
TEST_F(KeepAlive, ServerMessagesMoveTheReadLimit) {
  // An hour is far longer than the test, so no ping frame helps to keep the connection open.
  controlTimings.keepaliveInterval = std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(start());
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(sim.sendPing());
    // 150 ms is a quarter of the 600 ms read limit, so a late message or two does no harm.
    std::this_thread::sleep_for(150ms);
  }
  auto controls = sim.controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_FALSE(controls[0].ended);
  EXPECT_EQ(controls[0].pingFrames, 0);
  EXPECT_TRUE(eventually([&] { return sim.controls()[0].ended; }, 5s));
}

// Whether a connection to 127.0.0.1:`port` waits for the answer to its SYN.
bool connectPending(int port) {
  char want[32];
  // The kernel's table shows the remote address as hex with its bytes reversed, then the port and
  // the state, where 02 is SYN_SENT. For port 5432 the text is "0100007F:1538 02 ".
  std::snprintf(want, sizeof want, "0100007F:%04X 02 ", port);
  std::ifstream in("/proc/net/tcp");
  for (std::string line; std::getline(in, line);) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// Reads what its clients send and never answers; counts the clients that
// hung up.
struct SilentServer {
  std::mutex mu;
  std::string received;
  std::atomic<int> hungUp{0};
  cvtest::TcpServer tcp{[this](int fd) {
    char buf[4096];
    for (long n; (n = cvtest::recvSome(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard l(mu);
      received.append(buf, static_cast<size_t>(n));
    }
    hungUp++;
  }};
  bool gotRequest() {
    std::lock_guard l(mu);
    return received.find("\r\n\r\n") != std::string::npos;
  }
};

// stop() ends a dial at once, whichever step it waits in, and leaves the
// status as it was. (A lookup that never answers: see the dial's tests.)
TEST(Runner, StopDuringADialEndsItAtOnce) {
  // The accept queue of a backlog of 0 holds one connection: with it taken,
  // the next connection's SYN goes unanswered.
  int full = cvtest::listenTcp("127.0.0.1", 0);
  ASSERT_GE(full, 0);
  const int fullPort = cvtest::localPort(full);
  int filler = cvtest::connectLoopback(fullPort);
  ASSERT_GE(filler, 0);
  SilentServer tls, upgrade;

  struct Case {
    const char* step;
    std::string url;
    std::function<bool()> reached;
    SilentServer* server;  // sees the gateway hang up
  } cases[] = {
      {"TCP connect", "ws://127.0.0.1:" + std::to_string(fullPort) + "/ws/tunnels",
       [&] { return connectPending(fullPort); }, nullptr},
      {"TLS", "wss://" + tls.tcp.addr() + "/ws/tunnels", [&] { return tls.tcp.accepted() == 1; }, &tls},
      {"upgrade", "ws://" + upgrade.tcp.addr() + "/ws/tunnels", [&] { return upgrade.gotRequest(); }, &upgrade},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.TunnelID = "t";
    cfg.ServerURL = c.url;
    cfg.Targets = {{"db", "127.0.0.1:1"}};
    runner.start(cfg);
    ASSERT_TRUE(eventually(c.reached, 10s)) << c.step;
    auto before = std::chrono::steady_clock::now();
    runner.stop();
    // Far below the dial's own limits (30 s), with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << c.step;
    EXPECT_EQ(getStatus().State, "connecting") << c.step;
    if (c.server) {
      EXPECT_TRUE(eventually([&] { return c.server->hungUp == 1; }, 2s)) << c.step << ": left open";
    }
  }
  cvtest::closeSocket(filler);
  cvtest::closeSocket(full);
}

}  // namespace
}  // namespace cv
