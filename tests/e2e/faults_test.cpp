// Faults from both sides of the real binary: a misbehaving server and targets
// that reset, stop reading or half-close. After each, the gateway still serves
// new tunnels and its descriptor count returns to where it started.
#include "cloudsim/cloudsim.h"
#include "support/eventually.h"
#include "support/gateway_run.h"
#include "support/procfs.h"
#include "support/targets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cvtest::GatewayConfig;
using cvtest::GatewayProcess;
using cvtest::eventually;
using Attempt = cvsim::Attempt;

// A target that keeps each connection open without reading from it until
// release() is called.
struct StuckTarget {
  std::atomic<bool> released{false};
  std::unique_ptr<cvtest::TcpServer> server = std::make_unique<cvtest::TcpServer>([this](int fd) {
    while (!released) std::this_thread::sleep_for(20ms);
    ::shutdown(fd, SHUT_RDWR);
  });
  void release() { released = true; }
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim.start()); }

  // Starts the gateway, waits until it registered and reported its targets
  // (the report's checks open and close connections), and notes how many
  // descriptors it holds at rest.
  void startGateway(std::map<std::string, std::string> targets) {
    targets["echo"] = echo->addr();
    GatewayConfig c;
    c.serverUrl = sim.url();
    c.targets = std::move(targets);
    gw = std::make_unique<GatewayProcess>(dir, c);
    ASSERT_TRUE(sim.waitForRegister(10s));
    ASSERT_TRUE(waitForReport(1));
    restingFds = cvtest::openFds(gw->process().pid());
    ASSERT_GT(restingFds, 0);
  }

  // True once the n-th control connection has sent its first report.
  bool waitForReport(size_t nth) {
    return eventually(
        [&] {
          auto controls = sim.controls();
          if (controls.size() < nth) return false;
          for (const auto& m : controls[nth - 1].messages)
            if (m.find("\"type\":\"target_status\"") != std::string::npos) return true;
          return false;
        },
        15s);
  }

  int fds() { return cvtest::openFds(gw->process().pid()); }
  bool fdsBackToRest() {
    return eventually([&] { return fds() == restingFds; }, 15s);
  }

  // A new tunnel to the echo target carries bytes both ways.
  void expectServes(const std::string& what) {
    auto data = sim.waitForData(sim.openTunnel("echo", false), 10s);
    ASSERT_TRUE(data) << what;
    data.sendBinary("still here: " + what);
    EXPECT_EQ(data.readBytes(12 + what.size(), 10s), "still here: " + what);
    data.close(1000);
  }

  int tunnelsClosed() { return gw->count("Tunnel closed: "); }

  cvtest::TempDir dir;
  cvsim::CloudSim sim;
  std::unique_ptr<cvtest::TcpServer> echo = cvtest::echoServer();
  std::unique_ptr<GatewayProcess> gw;
  int restingFds = 0;
};

TEST_F(Faults, TargetResetEndsOnlyItsTunnel) {
  // Reads one chunk, then aborts the connection (RST instead of FIN).
  cvtest::TcpServer resetting([](int fd) {
    char buf[64];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // the server's close sends the RST
  });
  startGateway({{"flaky", resetting.addr()}});
  auto held = sim.waitForData(sim.openTunnel("echo", false), 10s);
  ASSERT_TRUE(held);

  for (int i = 0; i < 3; i++) {
    auto data = sim.waitForData(sim.openTunnel("flaky", false), 10s);
    ASSERT_TRUE(data);
    data.sendBinary("hello");
    EXPECT_TRUE(data.waitEnded(10s)) << "reset " << i;
  }
  EXPECT_TRUE(eventually([&] { return tunnelsClosed() == 3; }, 10s)) << gw->log();

  // The tunnel opened before the resets is untouched.
  held.sendBinary("untouched");
  EXPECT_EQ(held.readBytes(9, 5s), "untouched");
  held.close(1000);
  expectServes("after resets");
  EXPECT_TRUE(fdsBackToRest()) << fds() << " open, " << restingFds << " at rest";
}

TEST_F(Faults, TargetHalfCloseDeliversItsLastBytesThenEndsTheTunnel) {
  cvtest::TcpServer halfClosing([](int fd) {
    ::send(fd, "last words", 10, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  startGateway({{"half", halfClosing.addr()}});
  auto data = sim.waitForData(sim.openTunnel("half", false), 10s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data.readBytes(10, 10s), "last words");
  EXPECT_TRUE(data.waitEnded(10s));
  EXPECT_TRUE(gw->waitLog("Tunnel closed: "));
  expectServes("after half-close");
  EXPECT_TRUE(fdsBackToRest()) << fds() << " open, " << restingFds << " at rest";
}

TEST_F(Faults, TargetThatNeverReadsHoldsTheServerBackWithoutBuffering) {
  StuckTarget stuck;
  startGateway({{"stuck", stuck.server->addr()}});
  long restingKiB = cvtest::residentKiB(gw->process().pid());
  auto data = sim.waitForData(sim.openTunnel("stuck", false), 10s);
  ASSERT_TRUE(data);
  const std::string mib(1 << 20, 's');
  for (int i = 0; i < 64; i++) data.sendBinary(mib);
  std::this_thread::sleep_for(2s);  // time to fill every buffer on the way

  // Back-pressure, not buffering: far less than the 64 MiB sent is held.
  long heldKiB = cvtest::residentKiB(gw->process().pid()) - restingKiB;
  EXPECT_LT(heldKiB, 16 * 1024) << "resident memory grew by " << heldKiB << " KiB";
  // Meanwhile other tunnels are served.
  expectServes("while a target is stuck");

  // Once the target lets go, the stuck tunnel ends and its sockets are closed.
  stuck.release();
  EXPECT_TRUE(gw->waitLog("Tunnel closed: " + stuck.server->addr(), 15s)) << gw->log();
  data.close(1000);
  EXPECT_TRUE(fdsBackToRest()) << fds() << " open, " << restingFds << " at rest";
}

TEST_F(Faults, ServerThatStopsReadingHoldsTheTargetBack) {
  // A target that sends as fast as it can until the connection breaks.
  cvtest::TcpServer source([](int fd) {
    std::string chunk(1 << 16, 'x');
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  startGateway({{"source", source.addr()}});
  long restingKiB = cvtest::residentKiB(gw->process().pid());
  auto data = sim.waitForData(sim.openTunnel("source", false), 10s);
  ASSERT_TRUE(data);
  ASSERT_GT(data.readBytes(1 << 20, 10s).size(), 0u);
  data.goSilent();
  std::this_thread::sleep_for(2s);

  long heldKiB = cvtest::residentKiB(gw->process().pid()) - restingKiB;
  EXPECT_LT(heldKiB, 16 * 1024) << "resident memory grew by " << heldKiB << " KiB";
  expectServes("while the server is not reading");

  data.cut();
  EXPECT_TRUE(gw->waitLog("Tunnel closed: " + source.addr(), 15s)) << gw->log();
  EXPECT_TRUE(fdsBackToRest()) << fds() << " open, " << restingFds << " at rest";
}

TEST_F(Faults, BadSqlBrowserAnswersEndOnlyTheirTunnel) {
  // A loopback address of this test process's own, so that the fixed
  // browser port is free also while other test runs use it.
  const std::string ip = cvtest::ownLoopbackIp(78);
  startGateway({{"sql", ip + "\\SQLEXPRESS"}});
  auto header = [](size_t claimed) {
    return std::string{'\x05', static_cast<char>(claimed & 0xff), static_cast<char>(claimed >> 8)};
  };
  const std::string body = "ServerName;DB01;InstanceName;SQLEXPRESS;IsClustered;No;tcp;1;;";
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"short", "\x05\x01"},
      {"claims more than it holds", header(500) + body},
      {"claims less than it holds", header(4) + body},
      {"oversized", header(60000) + std::string(60000, ';')},
      {"no tcp port", cvtest::ssrpResponse("ServerName;DB01;InstanceName;SQLEXPRESS;;")},
      {"another instance", cvtest::ssrpResponse("ServerName;DB01;InstanceName;OTHER;tcp;1;;")},
  };
  for (const auto& [name, answer] : answers) {
    cvtest::FakeSqlBrowser browser(ip, answer);
    // Each answer takes the lookup its time limit or less; under load, more.
    auto data = sim.waitForData(sim.openTunnel("sql", false), 30s);
    ASSERT_TRUE(data) << name << "\n" << gw->log();
    auto msg = data.read(10s);
    ASSERT_TRUE(msg) << name << "\n" << gw->log();
    // Either no port could be read, or the port read (answers are taken at
    // their word as far as they go) refuses the connection.
    EXPECT_NE(msg->data.find("target \\\"sql\\\""), std::string::npos) << name << ": " << msg->data;
    EXPECT_NE(msg->data.find("\"type\":\"error\""), std::string::npos) << name << ": " << msg->data;
    EXPECT_TRUE(data.waitEnded(10s)) << name;
    EXPECT_GE(browser.requests(), 1) << name;
  }
  expectServes("after bad browser answers");
  EXPECT_TRUE(fdsBackToRest()) << fds() << " open, " << restingFds << " at rest";
}

TEST_F(Faults, ControlConnectionFaultsAreSurvived) {
  startGateway({});
  // Each fault breaks the control connection; the gateway must come back.
  struct Case {
    const char* name;
    std::function<void(cvsim::Peer&)> inflict;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 in a text message", [](cvsim::Peer& p) { p.sendText("{\"type\":\"ping\",\"x\":\"\xff\xfe\"}"); }},
      {"invalid JSON", [](cvsim::Peer& p) { p.sendText("{\"type\":"); }},
      {"a JSON array", [](cvsim::Peer& p) { p.sendText("[1,2,3]"); }},
      {"a cut in the middle of a frame", [](cvsim::Peer& p) { p.cutMidFrame(); }},
      {"a cut between frames", [](cvsim::Peer& p) { p.cut(); }},
  };
  size_t connection = 1;
  for (const auto& c : cases) {
    auto control = sim.control();
    c.inflict(control);
    connection++;
    ASSERT_TRUE(sim.waitForRegister(15s, connection)) << c.name << "\n" << gw->log();
    ASSERT_TRUE(waitForReport(connection)) << c.name;
    expectServes(c.name);
    EXPECT_TRUE(fdsBackToRest()) << c.name << ": " << fds() << " open, " << restingFds << " at rest";
  }
}

// Control messages are small JSON objects, read up to 4 MiB. A longer one
// ends the connection as soon as that is known, however it is framed, and
// the gateway reconnects without having held more than the limit of it.
TEST_F(Faults, ControlMessageOverTheLimitEndsTheConnectionWithoutFillingMemory) {
  startGateway({});
  const int pid = gw->process().pid();
  const long restingKiB = cvtest::residentKiB(pid);
  struct Case {
    const char* name;
    std::function<void(cvsim::Peer&)> send;
  };
  const std::vector<Case> cases = {
      {"a 100 MiB message",
       [](cvsim::Peer& p) { p.sendText("{\"type\":\"bulletin\",\"text\":\"" + std::string(100 << 20, 'm') + "\"}"); }},
      {"a frame that announces 2^40 bytes", [](cvsim::Peer& p) { p.sendEndlessText(false); }},
      {"continuation frames without end", [](cvsim::Peer& p) { p.sendEndlessText(true); }},
  };
  size_t connection = 1;
  for (const auto& c : cases) {
    auto control = sim.control();
    ASSERT_TRUE(cvtest::resetPeakResident(pid));
    c.send(control);
    // Watched, so that a gateway that keeps what it reads is stopped in time.
    const long tooMuchKiB = 512 * 1024;
    EXPECT_TRUE(eventually(
        [&] { return control.waitEnded(0ms) || cvtest::residentKiB(pid) - restingKiB > tooMuchKiB; }, 30s))
        << c.name;
    control.cut();
    const long heldKiB = cvtest::peakResidentKiB(pid) - restingKiB;
    EXPECT_LT(heldKiB, 32 * 1024) << c.name << ": resident memory grew by " << heldKiB << " KiB";
    ASSERT_TRUE(sim.waitForRegister(15s, ++connection)) << c.name << "\n" << gw->log().substr(0, 4000);
    ASSERT_TRUE(waitForReport(connection)) << c.name;
    EXPECT_EQ(gw->count("websocket: message longer than 4 MiB"), static_cast<int>(connection) - 1) << c.name;
  }
  expectServes("after messages over the limit");
  EXPECT_TRUE(fdsBackToRest()) << fds() << " open, " << restingFds << " at rest";
}

TEST_F(Faults, SilentControlConnectionLeavesTunnelsRunningUntilTheReadLimit) {
  startGateway({});
  auto data = sim.waitForData(sim.openTunnel("echo", false), 10s);
  ASSERT_TRUE(data);
  sim.control().goSilent();
  // The server no longer reads pongs or reports, yet relayed bytes still flow.
  for (int i = 0; i < 3; i++) {
    sim.sendPing();
    data.sendBinary("beat");
    EXPECT_EQ(data.readBytes(4, 5s), "beat");
  }
  ASSERT_TRUE(sim.waitForRegister(80s, 2)) << gw->log();
  // The tunnel outlives its control connection.
  data.sendBinary("after");
  EXPECT_EQ(data.readBytes(5, 5s), "after");
  data.close(1000);
  ASSERT_TRUE(waitForReport(2));
  // The silent socket stays open on the simulator's side, but the gateway has
  // closed its end.
  EXPECT_TRUE(fdsBackToRest()) << fds() << " open, " << restingFds << " at rest";
}

TEST_F(Faults, FloodOfTunnelRequestsIsServedAndCleanedUp) {
  // Nothing listens here: each of these requests ends in the error message.
  int deadPort;
  {
    cvtest::TcpServer gone([](int) {});
    deadPort = gone.port();
  }
  startGateway({{"dead", "127.0.0.1:" + std::to_string(deadPort)}});
  const int n = 400;
  std::vector<std::string> live, dead;
  for (int i = 0; i < n; i++) {
    live.push_back(sim.openTunnel("echo", false));
    dead.push_back(sim.openTunnel("dead", false));
    sim.openTunnel("nonexistent", false);
  }
  std::vector<cvsim::Peer> peers;
  for (const auto& id : live) {
    peers.push_back(sim.waitForData(id, 30s));
    ASSERT_TRUE(peers.back()) << id << "\n" << gw->log();
    peers.back().sendBinary(id);
  }
  for (size_t i = 0; i < peers.size(); i++) EXPECT_EQ(peers[i].readBytes(live[i].size(), 10s), live[i]);
  for (const auto& id : dead) {
    auto p = sim.waitForData(id, 30s);
    ASSERT_TRUE(p) << id;
    auto m = p.read(10s);
    ASSERT_TRUE(m) << id;
    EXPECT_NE(m->data.find("\"error\""), std::string::npos) << m->data;
  }
  for (auto& p : peers) p.close(1000);
  EXPECT_TRUE(eventually([&] { return tunnelsClosed() == n; }, 30s)) << tunnelsClosed();
  expectServes("after the flood");
  EXPECT_TRUE(fdsBackToRest()) << fds() << " open, " << restingFds << " at rest";
}

}  // namespace
