// Tunnels through the real binary: the simulator opens them, real targets
// answer.
#include "cloudsim/cloudsim.h"
#include "cloudsim/testcerts.h"
#include "support/eventually.h"
#include "support/gateway_run.h"
#include "support/procfs.h"
#include "support/setup_client.h"
#include "support/sockets.h"
#include "support/targets.h"

#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <cstring>
#include <random>
#include <regex>
#include <thread>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// A name of any length costs the log a short line.
TEST_F(Relay, UnknownTargetNameIsCutInTheLog) {
  startGateway({{"db", "127.0.0.1:1"}});
  sim.openTunnel(std::string(1 << 20, 'n'), false);
  EXPECT_TRUE(gw->waitLog("Unknown target: " + std::string(256, 'n') +
                          " ... (cut, 1048576 bytes in all) (available targets: [db])\n"))
      << gw->log().size() << " bytes of log";
}

TEST_F(Relay, RefusedTargetGetsTheErrorMessageAndNoCloseFrame) {
  const int deadPort = cvtest::closedLoopbackPort();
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
  std::string first = "GET / HTTP/1.1\r\nHost: gw.example\r\nAccept: */*\r\n\r\n";  // shorter than the new line
  std::string second = "GET /2 HTTP/1.1\r\nHost: gateway.example\r\n\r\n";
  std::string rewritten = "GET / HTTP/1.1\r\nHost: " + addr + "\r\nAccept: */*\r\n\r\n";
  data.sendBinary(first);
  EXPECT_EQ(data.readBytes(rewritten.size(), 10s), rewritten);
  data.sendBinary(second);
  EXPECT_EQ(data.readBytes(second.size(), 10s), second);
  EXPECT_EQ(t.rec->snapshot(), rewritten + second);
  EXPECT_TRUE(gw->waitLog("Tunnel established: " + addr + " (tls=true)\n"));
  // "in" counts the server's bytes, the first message as sent, not as
  // rewritten; "out" what the target echoed.
  data.close(1000);
  const std::string in = std::to_string(first.size() + second.size());
  const std::string out = std::to_string(rewritten.size() + second.size());
  EXPECT_TRUE(gw->waitLog("Tunnel closed: " + addr + " (in: " + in + " bytes, out: " + out + " bytes)\n"))
      << gw->log();
}

// The number in the "Tunnel closed" line that follows `prefix`, or -1.
long long loggedCount(const std::string& log, const std::string& prefix) {
  auto at = log.find(prefix);
  return at == std::string::npos ? -1 : std::stoll(log.substr(at + prefix.size()));
}

// The target stops its sending while a long server message is still being
// written to it: the write that this cuts short counts only what went out,
// which is what the target reads to its end.
TEST_F(Relay, InCountsOnlyWhatTheTargetWasGivenWhenAWriteIsCutShort) {
  std::atomic<long long> received{-1};
  cvtest::TcpServer target([&](int fd) {
    // Waits until the gateway is well into the message (a connection of the
    // reachability check ends before), then ends its side.
    int queued = 0;
    char c;
    cvtest::eventually(
        [&] {
          return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ||
                 (::ioctl(fd, FIONREAD, &queued) == 0 && queued >= 65536);
        },
        20s);
    if (queued < 65536) return;
    ::shutdown(fd, SHUT_WR);
    long long total = 0;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += n;
    received = total;
  });
  startGateway({{"db", target.addr()}});
  auto data = sim.waitForData(sim.openTunnel("db", false), 10s);
  ASSERT_TRUE(data);
  data.sendBinary(std::string(32 << 20, 'm'));
  const std::string prefix = "Tunnel closed: " + target.addr() + " (in: ";
  ASSERT_TRUE(gw->waitLog(prefix, 30s)) << gw->log();
  ASSERT_TRUE(cvtest::eventually([&] { return received >= 0; }, 20s));
  EXPECT_EQ(loggedCount(gw->log(), prefix), received.load()) << gw->log();
  EXPECT_LT(received.load(), 32 << 20);
}

// Server messages are streamed to the target: when the data connection
// breaks inside a message, what already came of it has been passed on, and
// the log counts exactly that.
TEST_F(Relay, AServerMessageCutMidFrameLeavesTheTargetWithWhatTheLogCounts) {
  struct Case {
    const char* target;
    uint64_t announced;
    std::string sent;
    size_t atLeast;  // what the target gets at the least
  } cases[] = {
      {"short", 1000, "part", 0},
      // More than the gateway gathers of a frame before passing it on.
      {"long", 100000, randomBytes(40000), 32768},
  };
  std::map<std::string, std::string> targets;
  std::map<std::string, std::shared_ptr<cvtest::Recorder>> recs;
  std::vector<std::unique_ptr<cvtest::TcpServer>> servers;
  for (const auto& c : cases) {
    recs[c.target] = std::make_shared<cvtest::Recorder>();
    servers.push_back(cvtest::recordingServer(recs[c.target]));
    targets[c.target] = servers.back()->addr();
  }
  startGateway(targets);
  for (const auto& c : cases) {
    auto data = sim.waitForData(sim.openTunnel(c.target, false), 10s);
    ASSERT_TRUE(data) << c.target;
    data.cutMidFrame(c.announced, c.sent);
    const std::string prefix = "Tunnel closed: " + targets[c.target] + " (in: ";
    ASSERT_TRUE(gw->waitLog(prefix)) << c.target << "\n" << gw->log();
    EXPECT_NE(gw->log().find(" bytes, out: 0 bytes)\n", gw->log().find(prefix)), std::string::npos) << c.target;
    long long in = loggedCount(gw->log(), prefix);
    ASSERT_GE(in, static_cast<long long>(c.atLeast)) << c.target;
    ASSERT_LE(in, static_cast<long long>(c.sent.size())) << c.target;
    auto& rec = *recs[c.target];
    EXPECT_TRUE(cvtest::eventually([&] { return rec.snapshot().size() >= static_cast<size_t>(in); }, 10s)) << c.target;
    EXPECT_TRUE(rec.snapshot() == c.sent.substr(0, static_cast<size_t>(in))) << c.target;
  }
}

// A target that sends `payload` at once and then reads until the end.
std::unique_ptr<cvtest::TcpServer> bulkTarget(const std::string& payload) {
  return std::make_unique<cvtest::TcpServer>([&payload](int fd) {
    cvtest::sendAll(fd, payload);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
}

// Reads `payload` back from the data connection and checks that it came
// whole, in binary messages of which the largest has `largest` bytes.
void expectMessagesUpTo(cvsim::Peer& data, const std::string& payload, size_t largest) {
  std::string joined;
  size_t seenLargest = 0, notBinary = 0;
  while (joined.size() < payload.size()) {
    auto m = data.read(20s);
    if (!m) break;
    seenLargest = std::max(seenLargest, m->data.size());
    if (!m->binary) notBinary++;
    joined += m->data;
  }
  EXPECT_TRUE(joined == payload) << joined.size() << " of " << payload.size() << " bytes";
  EXPECT_EQ(notBinary, 0u);
  EXPECT_EQ(seenLargest, largest);
}

// Whatever the target sends in large bulk, each message to the server is
// binary and holds at most 32768 bytes, also when reads are batched.
TEST_F(Relay, MessagesToTheServerAreBinaryAndAtMost32768Bytes) {
  const std::string payload = randomBytes(4 << 20);
  auto target = bulkTarget(payload);
  startGateway({{"bulk", target->addr()}});
  auto data = sim.waitForData(sim.openTunnel("bulk", false), 10s);
  ASSERT_TRUE(data);
  expectMessagesUpTo(data, payload, 32768);
}

// Over TLS a message is encrypted on its own, in records of at most 16 KiB:
// a full read is 32760 bytes, so that with its 8-byte header it fills two
// records and leaves no record of a few bytes behind.
TEST_F(Relay, OverTlsAFullReadWithItsHeaderFillsTwoRecords) {
  cvsim::TestCertificates certs;
  cvsim::CloudSim tls;
  ASSERT_FALSE(cvsim::startWithTestTls(tls, dir.path(), certs));
  const std::string payload = randomBytes(4 << 20);
  auto target = bulkTarget(payload);
  GatewayConfig c;
  c.serverUrl = tls.url();
  c.targets = {{"bulk", target->addr()}};
  GatewayProcess gateway(dir, c, {}, {{"SSL_CERT_FILE", certs.caFile}});
  ASSERT_TRUE(tls.waitForRegister(10s));
  auto data = tls.waitForData(tls.openTunnel("bulk", false), 10s);
  ASSERT_TRUE(data);
  expectMessagesUpTo(data, payload, 32760);
}

// -debug reads each server message whole before passing it on and writes a
// summary line per message and per target read.
TEST_F(Relay, DebugModeSummarisesWholeMessagesAndTargetReads) {
  auto echo = cvtest::echoServer();
  startGateway({{"smb", echo->addr()}}, {"-debug"});
  auto data = sim.waitForData(sim.openTunnel("smb", false), 10s);
  ASSERT_TRUE(data);
  // A NetBIOS session message with an SMB2 SESSION_SETUP header, in a
  // message longer than the gateway reads of a frame at once.
  std::string smb("\x00\x00\x00\x2F\xFE" "SMB", 8);
  smb += std::string(8, '\0') + std::string("\x01\x00", 2) + std::string(2, '\0');
  const std::string message = smb + std::string(50000 - smb.size(), 'x');
  data.sendBinary(message);
  EXPECT_EQ(data.readBytes(message.size(), 10s).size(), message.size());
  data.sendBinary("GET /");
  EXPECT_EQ(data.readBytes(5, 10s), "GET /");
  data.close(1000);
  ASSERT_TRUE(gw->waitLog("Tunnel closed: ")) << gw->log();
  const std::string log = gw->log();
  const std::string smbSummary = "NetBIOS session (payload len=47) -> SMB2/3 command=SESSION_SETUP";
  EXPECT_EQ(gw->count("[DEBUG] WS->TCP "), 2) << log;
  EXPECT_NE(log.find("[DEBUG] WS->TCP 50000 bytes: " + smbSummary + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] WS->TCP 5 bytes: unknown protocol\n"), std::string::npos) << log;
  // The target's reads: the first starts with the header, together they
  // hold everything echoed.
  std::regex line(R"(\[DEBUG\] TCP->WS (\d+) bytes: ([^\n]*)\n)");
  size_t total = 0;
  std::vector<std::string> summaries;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    total += std::stoul((*it)[1]);
    summaries.push_back((*it)[2]);
  }
  EXPECT_EQ(total, message.size() + 5);
  ASSERT_FALSE(summaries.empty());
  EXPECT_EQ(summaries.front(), smbSummary);
}

TEST_F(Relay, RefusedDataConnectionsAreExplainedByTheirStatus) {
  auto echo = cvtest::echoServer();
  startGateway({{"db", echo->addr()}});
  const std::string hp = "127.0.0.1:" + std::to_string(sim.port());
  struct Case {
    cvsim::Attempt answer;
    std::string text;
  } cases[] = {
      {cvsim::Attempt::reject(401),
       "corvellan rejected the API key (HTTP 401). Check that you copied the whole key, that it was not deleted, and "
       "that it belongs to the right organization and server."},
      {cvsim::Attempt::reject(404),
       hp + " has no gateway endpoint at this address (HTTP 404). The server URL must end in /ws/tunnels, for example "
            "wss://gateway.corvellan.io/ws/tunnels."},
      {cvsim::Attempt::reject(500), hp + " answered HTTP 500 instead of accepting the gateway connection. Check the "
                                         "server URL. A proxy or firewall between this machine and corvellan can "
                                         "also cause this."},
      // An HTTP/1.0 answer is explained by its status all the same.
      {cvsim::Attempt::reject(503, "", 10), hp + " answered HTTP 503 instead of accepting the gateway connection. "
                                                 "Check the server URL. A proxy or firewall between this machine and "
                                                 "corvellan can also cause this."},
  };
  for (const auto& c : cases) {
    sim.setDataAttempts({c.answer});
    sim.openTunnel("db", false);
    EXPECT_TRUE(gw->waitLog("Data channel failed for target db (" + echo->addr() + "): " + c.text + "\n")) << gw->log();
  }
  EXPECT_EQ(gw->count("Tunnel established"), 0);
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
  // Measured from the resident memory before, which under Wine holds Wine's own.
  const long restingKiB = cvtest::residentKiB(gw->process().pid());
  data.sendBinary("POST / HTTP/1.1\r\nHost: gateway.example\r\n\r\n" + body);
  const std::string want = "POST / HTTP/1.1\r\nHost: " + addr + "\r\n\r\n" + body;
  std::string back = data.readBytes(want.size(), 60s);
  ASSERT_EQ(back.size(), want.size());
  EXPECT_TRUE(back == want);
  if (kCheckedBuild) return;
  long peak = peakResidentKiB(gw->process().pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak - restingKiB, 40 * 1024) << "the gateway gathered the message";
}

TEST_F(Relay, SqlServerInstanceIsResolvedThroughTheBrowser) {
  // A loopback address of this test process's own, so that the fixed
  // browser port is free also while other test runs use it.
  const std::string ip = cvtest::ownLoopbackIp(77);
  auto echo = cvtest::echoServer(ip);
  cvtest::FakeSqlBrowser browser(
      ip, cvtest::ssrpResponse("ServerName;DB01;InstanceName;SQLEXPRESS;IsClustered;No;tcp;" +
                                         std::to_string(echo->port()) + ";;"));
  startGateway({{"sql", ip + "\\SQLEXPRESS"}});
  auto data = sim.waitForData(sim.openTunnel("sql", false), 10s);
  ASSERT_TRUE(data);
  data.sendBinary("select 1");
  EXPECT_EQ(data.readBytes(8, 5s), "select 1");
  EXPECT_EQ(browser.lastRequest(), std::string("\x04SQLEXPRESS\0", 12));
  EXPECT_TRUE(gw->waitLog("Tunnel established: " + ip + ":" + std::to_string(echo->port()) + " (tls=false)\n"));
}

TEST_F(Relay, FirstTargetStatusReportsEveryTarget) {
  auto echo = cvtest::echoServer();
  const int deadPort = cvtest::closedLoopbackPort();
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

// How many times `text` occurs in `log`.
int occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) n++;
  return n;
}

// A flood of tunnels to a target that holds them, with the program's
// open-file limit made low: the gateway keeps as many open as the limit
// leaves room for beside its own servers, refuses the next ones on their
// data connections, drops what it cannot even refuse, and all the while
// serves its setup page; once tunnels close, new ones are served again.
TEST_F(Relay, AFloodOfTunnelsLeavesDescriptorsForThePageAndNewTunnelsOnceOthersClose) {
  if (cvtest::windowsGateway()) GTEST_SKIP() << "Windows has no limit on open files: the bound taken from it is not checked";
  std::atomic<bool> release{false};
  cvtest::TcpServer target([&](int fd) {  // echoes until released
    char buf[4096];
    while (!release) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !cvtest::sendAll(fd, buf, static_cast<size_t>(n))) return;
    }
  });
  GatewayConfig c;
  c.serverUrl = sim.url();
  c.targets = {{"db", target.addr()}};
  const std::string config = dir.write("config.yaml", cvtest::configYaml(c));
  ::mkdir((dir.path() + "/bin").c_str(), 0755);
  const std::string stub = dir.write("bin/xdg-open", "#!/bin/sh\n");
  ::chmod(stub.c_str(), 0755);
  // The console run: the gateway and, on Enter, the setup page.
  const int limit = 400;
  cvtest::ProcessOptions o;
  o.args = {"--nofile=" + std::to_string(limit) + ":" + std::to_string(limit), cvtest::gatewayBinary(), "-config", config};
  o.env = {{"PATH", dir.path() + "/bin:/usr/bin:/bin"}, {"TMPDIR", dir.path()}};
  o.stdinMode = cvtest::StdinMode::Terminal;
  o.newSession = true;
  cvtest::Process run("/usr/bin/prlimit", o);
  ASSERT_TRUE(sim.waitForRegister(10s)) << run.err();
  auto log = [&] { return cvtest::stripTimestamps(run.err()); };
  const std::string established = "Tunnel established: " + target.addr() + " (tls=false)\n";
  const std::string refused = "Tunnel agent failed to connect to target \"db\" (" + target.addr() +
                              ", tls=false): The gateway already has ";
  const std::string dropped = "Tunnel request dropped: ";

  // More tunnels at once than the limit has descriptors for.
  const int flood = limit;
  for (int i = 0; i < flood; i++) ASSERT_FALSE(sim.openTunnel("db", false).empty());
  ASSERT_TRUE(cvtest::eventually(
      [&] {
        const std::string l = log();
        return occurrences(l, established) + occurrences(l, refused) + occurrences(l, dropped) == flood;
      },
      60s))
      << log();
  const int refusedInFlood = occurrences(log(), refused);

  // The next request is refused with the bound it met.
  auto data = sim.waitForData(sim.openTunnel("db", false), 10s);
  ASSERT_TRUE(data);
  auto msg = data.read(10s);
  ASSERT_TRUE(msg) << log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(msg->data, m, std::regex("already has ([0-9]+) tunnels open"))) << msg->data;
  const int bound = std::stoi(m[1]);
  EXPECT_EQ(msg->data, "{\"error\":\"Tunnel agent failed to connect to target \\\"db\\\" (" + target.addr() +
                           ", tls=false): The gateway already has " + std::to_string(bound) +
                           " tunnels open, the most it keeps at once. New tunnels are refused until some of them "
                           "close.\",\"type\":\"error\"}\n");
  EXPECT_TRUE(data.waitEnded(5s));
  EXPECT_EQ(data.closeCode(), -1);
  // Its log lines may follow a moment later.
  ASSERT_TRUE(cvtest::eventually([&] { return occurrences(log(), refused) == refusedInFlood + 1; }, 10s)) << log();
  EXPECT_EQ(occurrences(log(), established), bound);
  EXPECT_GT(bound, 0);
  const int open = cvtest::openFds(run.pid());
  EXPECT_LT(open, limit - 200) << "descriptors in use with " << bound << " tunnels open";

  // Refusals whose data connections do not get through yet: past a few of
  // them, requests are dropped without a data connection.
  const int requestsBefore = occurrences(log(), "Tunnel request: db -> ");
  const int droppedBefore = occurrences(log(), dropped);
  const int stuck = 100;
  sim.setDataAttempts(std::vector<cvsim::Attempt>(stuck, cvsim::Attempt::noAnswer()));
  for (int i = 0; i < stuck; i++) ASSERT_FALSE(sim.openTunnel("db", false).empty());
  ASSERT_TRUE(cvtest::eventually(
      [&] {
        const std::string l = log();
        const int droppedNow = occurrences(l, dropped) - droppedBefore;
        return droppedNow > 0 && occurrences(l, "Tunnel request: db -> ") - requestsBefore + droppedNow == stuck;
      },
      20s))
      << log();
  EXPECT_TRUE(std::regex_search(log(), std::regex("\nTunnel request dropped: the gateway already has " +
                                                  std::to_string(bound) +
                                                  " tunnels open and [0-9]+ refusals under way, the most it keeps "
                                                  "at once\\.\n")))
      << log();
  sim.setDataAttempts({});

  // The setup page opens and answers while the tunnels and refusals hold.
  run.writeStdin("\n");
  cvtest::SetupClient page(run);
  ASSERT_TRUE(page.open()) << log();
  EXPECT_EQ(page.api("GET", "/api/state").status, 200);

  // Once the tunnels have closed, a new one is served.
  release = true;
  ASSERT_TRUE(cvtest::eventually([&] { return occurrences(log(), "Tunnel closed: ") == bound; }, 60s)) << log();
  release = false;
  auto fresh = sim.waitForData(sim.openTunnel("db", false), 10s);
  ASSERT_TRUE(fresh);
  fresh.sendBinary("after the flood");
  EXPECT_EQ(fresh.readBytes(15, 10s), "after the flood");
  EXPECT_TRUE(cvtest::eventually([&] { return occurrences(log(), established) == bound + 1; }, 10s)) << log();
  release = true;
}

}  // namespace
