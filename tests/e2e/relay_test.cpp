// Tunnels through the real binary: the simulator opens them, real targets
// answer.
#include "cloudsim/cloudsim.h"
#include "cloudsim/testcerts.h"
#include "support/gateway_run.h"
#include "support/targets.h"

#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <cstring>
#include <random>
#include <regex>
#include <thread>
#include <sys/socket.h>
#include <atomic>

namespace {

using namespace std::chrono_literals;
using cvtest::GatewayConfig;
using cvtest::GatewayProcess;

std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim.start()); }

  // Starts the gateway with these targets and waits for its registration.
  void startGateway(std::map<std::string, std::string> targets, std::vector<std::string> args = {},
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    GatewayConfig c;
    c.serverUrl = sim.url();
    c.targets = std::move(targets);
    gw = std::make_unique<GatewayProcess>(dir, c, args, env);
    ASSERT_TRUE(sim.waitForRegister(10s));
  }

  // A TLS echo target "api" (test certificates the gateway trusts) that
  // records what it receives, the gateway, and a tunnel to it with TLS.
  struct TlsTunnel {
    std::shared_ptr<cvtest::Recorder> rec = std::make_shared<cvtest::Recorder>();
    std::unique_ptr<cvtest::TcpServer> target;
    std::string addr;
    cvsim::Peer data;
  };
  void openTlsTunnel(TlsTunnel& t) {
    cvsim::TestCertificates certs;
    ASSERT_FALSE(cvsim::makeTestCertificates(dir.path(), certs));
    t.target = cvtest::tlsEchoServer(certs.certFile, certs.keyFile, t.rec);
    t.addr = "localhost:" + std::to_string(t.target->port());
    startGateway({{"api", t.addr}}, {}, {{"SSL_CERT_FILE", certs.caFile}});
    t.data = sim.waitForData(sim.openTunnel("api", true), 10s);
    ASSERT_TRUE(t.data);
  }

  cvtest::TempDir dir;
  cvsim::CloudSim sim;
  std::unique_ptr<GatewayProcess> gw;
};

TEST_F(Relay, LargeTransferBothWaysKeepsEveryByte) {
  auto echo = cvtest::echoServer();
  startGateway({{"db", echo->addr()}});
  std::string id = sim.openTunnel("db", false);
  auto data = sim.waitForData(id, 10s);
  ASSERT_TRUE(data);
  const size_t total = 48 << 20;
  std::string payload = randomBytes(total);
  for (size_t off = 0; off < total; off += 1 << 20) data.sendBinary(payload.substr(off, 1 << 20));
  std::string back = data.readBytes(total, 60s);
  ASSERT_EQ(back.size(), total);
  EXPECT_EQ(sha256(back), sha256(payload));
  data.close(1000);
  std::string closed = "Tunnel closed: " + echo->addr() + " (in: " + std::to_string(total) +
                       " bytes, out: " + std::to_string(total) + " bytes)\n";
  ASSERT_TRUE(gw->waitLog(closed)) << gw->log();
  std::string log = gw->log();
  auto request = log.find("Tunnel request: db -> " + echo->addr() + "\n");
  auto established = log.find("Tunnel established: " + echo->addr() + " (tls=false)\n");
  ASSERT_NE(request, std::string::npos);
  ASSERT_NE(established, std::string::npos);
  EXPECT_LT(request, established);
  EXPECT_LT(established, log.find(closed));
  EXPECT_TRUE(data.waitEnded(5s));
  EXPECT_EQ(data.closeCode(), 1000);  // the gateway answered the close frame
}

TEST_F(Relay, TunnelThroughATlsServerKeepsEveryByte) {
  cvsim::TestCertificates certs;
  cvsim::CloudSim tls;
  ASSERT_FALSE(cvsim::startWithTestTls(tls, dir.path(), certs));
  auto echo = cvtest::echoServer();
  GatewayConfig c;
  c.serverUrl = tls.url();
  c.targets = {{"db", echo->addr()}};
  GatewayProcess gateway(dir, c, {}, {{"SSL_CERT_FILE", certs.caFile}});
  ASSERT_TRUE(tls.waitForRegister(10s));
  std::string id = tls.openTunnel("db", false);
  auto data = tls.waitForData(id, 10s);
  ASSERT_TRUE(data);
  const size_t total = 8 << 20;
  std::string payload = randomBytes(total);
  for (size_t off = 0; off < total; off += 100000) data.sendBinary(payload.substr(off, 100000));
  std::string back = data.readBytes(total, 60s);
  ASSERT_EQ(back.size(), total);
  EXPECT_EQ(sha256(back), sha256(payload));
  data.close(1000);
  EXPECT_TRUE(gateway.waitLog("Tunnel closed: " + echo->addr() + " (in: " + std::to_string(total) +
                              " bytes, out: " + std::to_string(total) + " bytes)\n"))
      << gateway.log();
}

TEST_F(Relay, UnknownTargetOpensNoDataConnection) {
  startGateway({{"db", "127.0.0.1:1"}, {"web", "127.0.0.1:2"}});
  std::string id = sim.openTunnel("nosuch", false);
  ASSERT_TRUE(gw->waitLog("Unknown target: nosuch (available targets: [db web])\n"));
  EXPECT_FALSE(sim.waitForData(id, 1s));
}

// The cloud cannot write log lines of its own: a line break or a terminal
// escape in a target name is logged as an escape.
TEST_F(Relay, UnknownTargetNameIsLoggedWithItsControlCharactersEscaped) {
  startGateway({{"db", "127.0.0.1:1"}});
  sim.openTunnel("x\nConnected to server\x1b[2J", false);
  ASSERT_TRUE(gw->waitLog("Unknown target: x\\x0aConnected to server\\x1b[2J (available targets: [db])\n"))
      << gw->log();
  EXPECT_EQ(gw->count("\nConnected to server\x1b"), 0) << gw->log();  // no forged line
  EXPECT_EQ(gw->log().find('\x1b'), std::string::npos);              // no terminal escape
}

TEST_F(Relay, RefusedTargetGetsTheErrorMessageAndNoCloseFrame) {
  int deadPort;
  { deadPort = cvtest::echoServer()->port(); }  // closed again: nothing listens there now
  std::string addr = "127.0.0.1:" + std::to_string(deadPort);
  startGateway({{"dead", addr}});
  std::string id = sim.openTunnel("dead", false);
  auto data = sim.waitForData(id, 10s);
  ASSERT_TRUE(data);
  auto msg = data.read(10s);
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->binary);
  std::string text = "Tunnel agent failed to connect to target \\\"dead\\\" (" + addr +
                     ", tls=false): Nothing accepts connections on " + addr +
                     " (connection refused). Check the port and that the service is running.";
  EXPECT_EQ(msg->data, "{\"error\":\"" + text + "\",\"type\":\"error\"}\n");
  EXPECT_TRUE(data.waitEnded(5s));
  EXPECT_EQ(data.closeCode(), -1);
}

TEST_F(Relay, TargetClosingFirstEndsTheDataConnectionAtOnce) {
  auto greeter = cvtest::greetAndCloseServer("bye");
  startGateway({{"db", greeter->addr()}});
  auto data = sim.waitForData(sim.openTunnel("db", false), 10s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data.readBytes(3, 5s), "bye");
  EXPECT_TRUE(data.waitEnded(5s));
  EXPECT_EQ(data.closeCode(), -1);
  EXPECT_TRUE(gw->waitLog("Tunnel closed: " + greeter->addr() + " (in: 0 bytes, out: 3 bytes)\n"));
}

// The target's last bytes and its end arrive while the server still sends
// and has not yet read what came before: the gateway's close must not throw
// away what it has written but the server has not yet received.
TEST_F(Relay, TargetsLastBytesReachTheServerWhileServerDataStillArrives) {
  const size_t total = 1 << 20;
  const std::string payload = randomBytes(total);
  std::atomic<bool> go{false};
  cvtest::TcpServer target([&](int fd) {
    while (!go) std::this_thread::sleep_for(10ms);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (size_t off = 0; off < total;) {
      ssize_t n = ::send(fd, payload.data() + off, total - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[65536];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  startGateway({{"db", target.addr()}});
  auto data = sim.waitForData(sim.openTunnel("db", false), 10s);
  ASSERT_TRUE(data);
  data.holdReading(true);
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      data.sendBinary(std::string(16384, 's'));
      std::this_thread::sleep_for(2ms);
    }
  });
  go = true;
  bool closed = gw->waitLog("Tunnel closed: " + target.addr(), 30s);
  std::this_thread::sleep_for(300ms);  // server data goes on arriving after the end
  sending = false;
  sender.join();
  data.holdReading(false);
  ASSERT_TRUE(closed) << gw->log();
  std::string got = data.readBytes(total, 20s);
  EXPECT_EQ(got.size(), total);
  EXPECT_TRUE(got == payload);
  EXPECT_TRUE(data.waitEnded(10s));
}

TEST_F(Relay, ServerClosingFirstEndsTheTargetConnection) {
  auto rec = std::make_shared<cvtest::Recorder>();
  auto target = cvtest::recordingServer(rec);
  startGateway({{"db", target->addr()}});
  auto data = sim.waitForData(sim.openTunnel("db", false), 10s);
  ASSERT_TRUE(data);
  data.sendText("hello ");
  data.sendBinary("world");
  data.close(1000);
  EXPECT_TRUE(gw->waitLog("Tunnel closed: " + target->addr() + " (in: 11 bytes, out: 0 bytes)\n"));
  // The reachability check also connects to this target, without sending.
  for (int i = 0; i < 100 && rec->snapshot() != "hello world"; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec->snapshot(), "hello world");
  EXPECT_TRUE(data.waitEnded(5s));
  EXPECT_EQ(data.closeCode(), 1000);  // the standard answer to the close frame
}

TEST_F(Relay, TlsTargetGetsTheHostLineRewrittenInTheFirstMessageOnly) {
  TlsTunnel t;
  ASSERT_NO_FATAL_FAILURE(openTlsTunnel(t));
  auto& data = t.data;
  const std::string& addr = t.addr;
  std::string first = "GET / HTTP/1.1\r\nHost: gateway.example\r\nAccept: */*\r\n\r\n";
  std::string second = "GET /2 HTTP/1.1\r\nHost: gateway.example\r\n\r\n";
  std::string rewritten = "GET / HTTP/1.1\r\nHost: " + addr + "\r\nAccept: */*\r\n\r\n";
  data.sendBinary(first);
  EXPECT_EQ(data.readBytes(rewritten.size(), 10s), rewritten);
  data.sendBinary(second);
  EXPECT_EQ(data.readBytes(second.size(), 10s), second);
  EXPECT_EQ(t.rec->snapshot(), rewritten + second);
  EXPECT_TRUE(gw->waitLog("Tunnel established: " + addr + " (tls=true)\n"));
}

// Sanitizers keep freed memory in quarantine: memory figures mean nothing
// under them (the test binary is built like the gateway).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kCheckedBuild = true;
#else
constexpr bool kCheckedBuild = false;
#endif
#else
constexpr bool kCheckedBuild = false;
#endif

// Peak resident memory of `pid` in KiB (VmHWM), or -1.
long peakResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The Host rewrite looks at the start of the first message only: a huge
// first message passes on without being gathered whole in memory.
TEST_F(Relay, AHugeFirstMessageToATlsTargetIsRewrittenWithoutGatheringItWhole) {
  TlsTunnel t;
  ASSERT_NO_FATAL_FAILURE(openTlsTunnel(t));
  auto& data = t.data;
  const std::string& addr = t.addr;
  const std::string body(64u << 20, 'b');
  data.sendBinary("POST / HTTP/1.1\r\nHost: gateway.example\r\n\r\n" + body);
  const std::string want = "POST / HTTP/1.1\r\nHost: " + addr + "\r\n\r\n" + body;
  std::string back = data.readBytes(want.size(), 60s);
  ASSERT_EQ(back.size(), want.size());
  EXPECT_TRUE(back == want);
  if (kCheckedBuild) return;
  long peak = peakResidentKiB(gw->process().pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 48 * 1024) << "the gateway gathered the message";
}

TEST_F(Relay, SqlServerInstanceIsResolvedThroughTheBrowser) {
  // A loopback address of its own, so that the fixed browser port is free.
  auto echo = cvtest::echoServer("127.0.0.77");
  cvtest::FakeSqlBrowser browser(
      "127.0.0.77", cvtest::ssrpResponse("ServerName;DB01;InstanceName;SQLEXPRESS;IsClustered;No;tcp;" +
                                         std::to_string(echo->port()) + ";;"));
  startGateway({{"sql", "127.0.0.77\\SQLEXPRESS"}});
  auto data = sim.waitForData(sim.openTunnel("sql", false), 10s);
  ASSERT_TRUE(data);
  data.sendBinary("select 1");
  EXPECT_EQ(data.readBytes(8, 5s), "select 1");
  EXPECT_EQ(browser.lastRequest(), std::string("\x04SQLEXPRESS\0", 12));
  EXPECT_TRUE(gw->waitLog("Tunnel established: 127.0.0.77:" + std::to_string(echo->port()) + " (tls=false)\n"));
}

TEST_F(Relay, FirstTargetStatusReportsEveryTarget) {
  auto echo = cvtest::echoServer();
  int deadPort;
  { deadPort = cvtest::echoServer()->port(); }
  std::string dead = "127.0.0.1:" + std::to_string(deadPort);
  startGateway({{"db", echo->addr()}, {"dead", dead}});
  auto report = sim.waitForMessage([](const std::string& m) { return m.find("target_status") != std::string::npos; }, 15s);
  ASSERT_TRUE(report);
  std::regex shape(
      R"(\{"targets":\[\{"name":"db","reachable":true,"checkedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","statusMessage":"Reachable over TCP in \d+ ms\."\},)"
      R"(\{"name":"dead","reachable":false,"checkedAt":"[^"]+","statusMessage":"Nothing accepts connections on )" +
      dead + R"( \(connection refused\)\. Check the port and that the service is running\."\}\],"type":"target_status"\}
)");
  EXPECT_TRUE(std::regex_match(*report, shape)) << *report;
  EXPECT_TRUE(gw->waitLog("Target dead is not reachable: Nothing accepts connections on " + dead));
}

TEST_F(Relay, RequestIdThatWouldInjectHeadersIsRefused) {
  auto echo = cvtest::echoServer();
  startGateway({{"db", echo->addr()}});
  sim.control().sendText(
      R"({"type":"open_tunnel","tunnelId":"site-a","target":"db","requestId":"r1\r\nX-Evil: 1","useTls":false})");
  EXPECT_TRUE(gw->waitLog("Data channel failed for target db (" + echo->addr() + "): "));
  EXPECT_NE(gw->log().find("invalid value for header X-Request-Id"), std::string::npos) << gw->log();
  EXPECT_EQ(gw->count("Tunnel established"), 0);
  // The gateway goes on serving.
  auto data = sim.waitForData(sim.openTunnel("db", false), 10s);
  ASSERT_TRUE(data);
  data.sendBinary("ok");
  EXPECT_EQ(data.readBytes(2, 5s), "ok");
}

TEST_F(Relay, HundredsOfTunnelsAtOnceAreAllServed) {
  auto echo = cvtest::echoServer();
  startGateway({{"db", echo->addr()}});
  const int n = 300;
  std::vector<std::string> ids;
  for (int i = 0; i < n; i++) ids.push_back(sim.openTunnel("db", false));
  std::vector<cvsim::Peer> peers;
  for (const auto& id : ids) {
    peers.push_back(sim.waitForData(id, 20s));
    ASSERT_TRUE(peers.back()) << id;
  }
  for (int i = 0; i < n; i++) peers[i].sendBinary("tunnel " + std::to_string(i));
  for (int i = 0; i < n; i++) {
    std::string want = "tunnel " + std::to_string(i);
    EXPECT_EQ(peers[i].readBytes(want.size(), 10s), want);
  }
  for (auto& p : peers) p.close(1000);
  EXPECT_TRUE(gw->process().waitForOutput(
      [&](const std::string&, const std::string& err) {
        size_t count = 0;
        for (size_t pos = err.find("Tunnel closed: "); pos != std::string::npos; pos = err.find("Tunnel closed: ", pos + 1))
          count++;
        return count == static_cast<size_t>(n);
      },
      20s));
}

}  // namespace
