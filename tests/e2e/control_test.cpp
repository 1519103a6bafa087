// The control connection of the real binary against the local cloud simulator.
#include "cloudsim/cloudsim.h"
#include "support/eventually.h"
#include "support/gateway_run.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using cvsim::Attempt;
using cvtest::GatewayConfig;
using cvtest::GatewayProcess;

// Runs the gateway binary against a simulator on this machine and checks both the bytes on the
// control connection and the log text that explains a failure. A test that needs refusals or early
// closes scripts them with setControlAttempts before it starts the gateway, and attempts beyond
// the script are accepted normally. waitForRegister is the point where test and gateway meet; its
// second argument asks for the n-th registration, counted from the start of the test. The gateway
// is a local variable of the test, so it is destroyed before the simulator and the directory it
// uses.
class Control : public ::testing::Test {
 protected:
  // start() returns something false on success. A fatal failure here keeps the test body from
  // running against a simulator that never came up.
  void SetUp() override { ASSERT_FALSE(sim.start()); }

  // Needs a started simulator, because the URL carries its port. The tunnel ID "site-a" and the
  // key "demo-key" that the tests expect are not set here; they are the defaults of GatewayConfig.
  GatewayConfig config() {
    GatewayConfig c;
    c.serverUrl = sim.url();
    c.targets = {{"db", "127.0.0.1:1"}, {"web", "127.0.0.1:2"}};
    return c;
  }
  // The server as the gateway's error messages print it: host and port, without scheme or path.
  std::string hostPort() { return "127.0.0.1:" + std::to_string(sim.port()); }

  cvtest::TempDir dir;
  cvsim::CloudSim sim;
};

TEST_F(Control, RegistersWithHeadersAndExactBytes) {
  GatewayProcess gw(dir, config());
  auto reg = sim.waitForRegister(10s);
  ASSERT_TRUE(reg);
  // The whole message is compared, so key order and the final line feed count. Targets go out by
  // name only; their addresses stay on this machine.
  EXPECT_EQ(*reg, "{\"type\":\"register\",\"tunnelId\":\"site-a\",\"targets\":[{\"name\":\"db\"},{\"name\":\"web\"}]}\n");
  auto c = sim.controls().at(0);
  EXPECT_EQ(cvsim::headerValue(c.headers, "X-Tunnel-ID"), "site-a");
  EXPECT_EQ(cvsim::headerValue(c.headers, "Authorization"), "Bearer demo-key");
  // The simulator can hold the registration before the gateway has logged it, so the log is copied
  // only after this line has appeared. The lines below are then searched one by one, without
  // checking their order.
  ASSERT_TRUE(gw.waitLog("Registration sent, waiting for tunnel requests...\n"));
  std::string log = gw.log();
  for (const char* line : {"corvellan gateway starting...\n", "Tunnel ID: site-a\n", "  Target: db -> 127.0.0.1:1\n",
                           "  Target: web -> 127.0.0.1:2\n", "Connected to server\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("Server: " + sim.url() + "\n"), std::string::npos);
}

TEST_F(Control, AnswersJsonPingWithPong) {
  GatewayProcess gw(dir, config());
  ASSERT_TRUE(sim.waitForRegister(10s));
  ASSERT_TRUE(sim.sendPing());
  // The predicate is loose on purpose: it catches a pong in any spelling, and the comparison below
  // then shows the exact bytes if they differ.
  auto pong = sim.waitForMessage([](const std::string& m) { return m.find("pong") != std::string::npos; }, 5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, "{\"type\":\"pong\"}\n");
}

TEST_F(Control, RejectedKeyWaitsTenSecondsThenConnects) {
  // Only the first attempt is refused. The 20 s allowed for the registration must cover the 10 s
  // pause before the second one.
  sim.setControlAttempts({Attempt::reject(401)});
  GatewayProcess gw(dir, config());
  ASSERT_TRUE(sim.waitForRegister(20s));
  auto controls = sim.controls();
  ASSERT_GE(controls.size(), 2u);
  // Refused attempts are listed in controls() too, so entries 0 and 1 are the refusal and the
  // retry. The limit is half a second under the nominal 10 s to allow for timing differences.
  EXPECT_GE(controls[1].at - controls[0].at, 9500ms);
  std::string log = gw.log();
  EXPECT_NE(log.find("Connection error: corvellan rejected the API key (HTTP 401). Check that you copied the whole "
                     "key, that it was not deleted, and that it belongs to the right organization and server.\n"
                     "Reconnecting in 10s...\n"),
            std::string::npos)
      << log;
}

TEST_F(Control, HttpErrorsAreExplainedAndRetriedAfterFiveSeconds) {
  // Two refusals cost two pauses of 5 s, so the registration comes after about 10 s, on the third
  // attempt. That is why exactly three connections are expected below.
  sim.setControlAttempts({Attempt::reject(404), Attempt::reject(500)});
  GatewayProcess gw(dir, config());
  ASSERT_TRUE(sim.waitForRegister(20s));
  auto controls = sim.controls();
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_GE(controls[1].at - controls[0].at, 4500ms);
  std::string log = gw.log();
  EXPECT_NE(log.find("Connection error: " + hostPort() +
                     " has no gateway endpoint at this address (HTTP 404). The server URL must end in /ws/tunnels, "
                     "for example wss://gateway.corvellan.io/ws/tunnels.\nReconnecting in 5s...\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connection error: " + hostPort() +
                     " answered HTTP 500 instead of accepting the gateway connection. Check the server URL. A proxy or "
                     "firewall between this machine and corvellan can also cause this.\n"),
            std::string::npos)
      << log;
}

// An HTTP/1.0 answer (an old proxy's) is explained by its status all the same.
TEST_F(Control, HttpOneZeroRefusalsAreExplainedByTheirStatus) {
  // The two statuses fall into different classes: 503 is retried after 5 s, while 403, like 401,
  // concerns the key and waits 10 s.
  sim.setControlAttempts({Attempt::reject(503, "", 10), Attempt::reject(403, "", 10)});
  GatewayProcess gw(dir, config());
  EXPECT_TRUE(gw.waitLog("Connection error: " + hostPort() +
                         " answered HTTP 503 instead of accepting the gateway connection. Check the server URL. A proxy "
                         "or firewall between this machine and corvellan can also cause this.\nReconnecting in 5s...\n"))
      << gw.log();
  // The 403 is met only after the 5 s pause that follows the 503, so this wait gets a longer limit
  // of its own.
  EXPECT_TRUE(gw.waitLog("Connection error: The API key is valid but may not open gateway connections (HTTP 403). Use "
                         "a key with full access, or with the \"API & CLI: Write\" permission.\nReconnecting in 10s...\n",
                         15s))
      << gw.log();
}

TEST_F(Control, CloseCodesAreExplainedAndReconnected) {
  // Both scripted connections are accepted and register before they are closed, so the connection
  // that stays is the third registration. By then both explanations are in the log.
  sim.setControlAttempts({Attempt::acceptThen(Attempt::Then::close, 0), Attempt::acceptThen(Attempt::Then::close, 1012)});
  GatewayProcess gw(dir, config());
  ASSERT_TRUE(sim.waitForRegister(20s, 3));
  std::string log = gw.log();
  EXPECT_NE(log.find("Connection error: corvellan closed the connection. This happens when another gateway connects "
                     "with the same tunnel ID \"site-a\". Give each gateway its own tunnel ID.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connection error: corvellan is restarting (for example during an update). The gateway "
                     "reconnects automatically.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(sim.controls().at(0).ended, true);
}

// The server's close reason is logged with its control characters escaped,
// so it cannot add lines of its own to the log; the user information of the
// server URL is never logged.
TEST_F(Control, CloseReasonCannotForgeLogLinesAndTheUrlLosesItsUserInformation) {
  GatewayConfig c = config();
  c.serverUrl = "ws://someone:secret@127.0.0.1:" + std::to_string(sim.port()) + "/ws/tunnels";
  GatewayProcess gw(dir, c);
  ASSERT_TRUE(sim.waitForRegister(10s));
  // The text after the line feed equals a genuine log line of the gateway. Written raw, it would
  // look like a second successful connection; escaped, the line feed becomes the four characters
  // \x0a and everything stays on one line.
  sim.control().close(4000, "bye\nConnected to server");
  ASSERT_TRUE(gw.waitLog("websocket: close 4000: bye\\x0aConnected to server\n", 10s)) << gw.log();
  // The server line is logged at startup, long before the close, so one second is enough. It keeps
  // host, port and path and drops everything up to the @.
  EXPECT_TRUE(gw.waitLog("Server: ws://127.0.0.1:" + std::to_string(sim.port()) + "/ws/tunnels\n", 1s)) << gw.log();
  EXPECT_EQ(gw.log().find("secret"), std::string::npos) << gw.log();
}

TEST_F(Control, RemovalEndsTheHeadlessRunWithCode3AndNoRedial) {
  sim.setControlAttempts({Attempt::acceptThen(Attempt::Then::close, 4001)});
  GatewayProcess gw(dir, config());
  auto status = gw.process().wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_NE(gw.log().find(std::string("corvellan removed this gateway. It does not reconnect until it is restarted. To "
                                      "remove it from this machine, run ") +
                          (cvtest::windowsGateway() ? "in PowerShell as administrator: & \"" : "as root: ")),
            std::string::npos)
      << gw.log();
  EXPECT_EQ(gw.count("Connection error:"), 0);
  EXPECT_EQ(sim.controls().size(), 1u);
}

// Outside the service a hang-up (a closed terminal) is a stop request, as
// a stop from a service manager is: the gateway leaves the server and ends
// with 0.
TEST_F(Control, AHangUpOrAStopRequestEndsTheHeadlessRunWithCode0) {
  if (cvtest::windowsGateway()) GTEST_SKIP() << "Windows has no hang-up signal: not checked";
  for (int signal : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal);
    const size_t before = sim.controls().size();
    GatewayProcess gw(dir, config());
    ASSERT_TRUE(sim.waitForRegister(10s, before + 1));
    gw.process().kill(signal);
    auto status = gw.process().wait(15s);
    ASSERT_TRUE(status) << gw.log();
    EXPECT_EQ(status->code, 0) << gw.log();
    EXPECT_TRUE(cvtest::eventually([&] { return sim.controls().back().ended; }, 5s));
  }
}

TEST_F(Control, ReadTimeoutAfterSixtySilentSeconds) {
  // The connection is accepted and then stays open without a word, so only the gateway's own read
  // limit can end it. The 75 s below are those 60 s plus a margin.
  sim.setControlAttempts({Attempt::acceptThen(Attempt::Then::silence)});
  GatewayProcess gw(dir, config());
  ASSERT_TRUE(gw.waitLog("Connection error: No keepalive from corvellan for 60 seconds. The network, a proxy, or a "
                         "firewall may cut long-lived connections.\nReconnecting in 5s...\n",
                         75s))
      << gw.log();
  ASSERT_TRUE(sim.waitForRegister(10s, 2));
}

TEST_F(Control, BadMessagesEndTheConnectionAndTheGatewayReconnects) {
  GatewayProcess gw(dir, config());
  ASSERT_TRUE(sim.waitForRegister(10s));
  // useTls is a string where a boolean belongs. A known message type with a field of the wrong
  // type ends the connection, just as text that is not JSON does.
  sim.control().sendText("{\"type\":\"open_tunnel\",\"useTls\":\"yes\"}");
  // Each step waits for the next registration before it goes on, because control() must return the
  // new connection and not the one just lost.
  ASSERT_TRUE(sim.waitForRegister(10s, 2));
  sim.control().sendText("not json at all");
  ASSERT_TRUE(sim.waitForRegister(10s, 3));
  sim.control().cutMidFrame();
  ASSERT_TRUE(sim.waitForRegister(10s, 4));
  // The searched text stops before the duration, which varies from run to run. Three faults must
  // give exactly three such errors.
  EXPECT_EQ(gw.count("Connection error: Connection to corvellan lost after "), 3) << gw.log();
}

TEST_F(Control, IgnoresUnknownAndHugeMessages) {
  GatewayProcess gw(dir, config());
  ASSERT_TRUE(sim.waitForRegister(10s));
  sim.control().sendText("{\"Type\":\"PING\"}");
  // Just within the limit of a control message.
  sim.control().sendText("{\"type\":\"news\",\"blob\":\"" + std::string((4 << 20) - 64, 'x') + "\"}");
  ASSERT_TRUE(sim.sendPing());
  auto pong = sim.waitForMessage([](const std::string& m) { return m.find("pong") != std::string::npos; }, 10s);
  ASSERT_TRUE(pong);
  auto controls = sim.controls();
  ASSERT_EQ(controls.size(), 1u);
  // Only the real ping was answered; "PING" under the key "Type" is not one.
  EXPECT_EQ(std::count(controls[0].messages.begin(), controls[0].messages.end(), "{\"type\":\"pong\"}\n"), 1);
}

TEST_F(Control, TrustedTlsServerConnectsAndUntrustedIsExplained) {
  cvsim::TestCertificates certs;
  // A second simulator that speaks TLS; the one of the fixture runs on unused. Hence the port is
  // taken from tls below and not from hostPort().
  cvsim::CloudSim tls;
  ASSERT_FALSE(cvsim::startWithTestTls(tls, dir.path(), certs));
  GatewayConfig c = config();
  c.serverUrl = tls.url();
  {
    // The inner scope ends this gateway before the next one starts with the same directory and
    // configuration.
    GatewayProcess trusted(dir, c, {}, {{"SSL_CERT_FILE", certs.caFile}});
    ASSERT_TRUE(tls.waitForRegister(10s));
  }
  // The named CA file does not exist, so the test certificate has nothing to vouch for it, and the
  // same server is now refused.
  GatewayProcess untrusted(dir, c, {}, {{"SSL_CERT_FILE", dir.path() + "/no-such-ca.pem"}});
  std::string hp = "127.0.0.1:" + std::to_string(tls.port());
  EXPECT_TRUE(untrusted.waitLog("Connection error: This machine does not trust the certificate presented for " + hp +
                                ". For a self-hosted server with a private certificate, install its CA certificate on "
                                "this machine. Otherwise a proxy that inspects TLS traffic is in between; ask IT to "
                                "exempt 127.0.0.1 from TLS inspection.\n"))
      << untrusted.log();
}

TEST_F(Control, UnresolvableServerIsExplained) {
  GatewayConfig c = config();
  // The top-level domain .invalid is reserved and never resolves, so the lookup fails whatever
  // network the test runs in.
  c.serverUrl = "ws://no-such-host.invalid/ws/tunnels";
  GatewayProcess gw(dir, c);
  EXPECT_TRUE(gw.waitLog("Connection error: Cannot find the server no-such-host.invalid (DNS lookup failed). Check the "
                         "server URL and that this machine can resolve internet host names.\nReconnecting in 5s...\n"))
      << gw.log();
}

}  // namespace
