// Peers that vanish without a word: every packet of one connection of a
// tunnel is dropped, as by a NAT that forgot it or a peer that lost power.
// The gateway's keep-alive (idle connections) and its limit on unacknowledged
// data (busy ones) end such a tunnel within about two minutes and free both of
// its sockets, while other tunnels go on. The packet filter is changed, so the
// test runs in a network namespace of its own (see tests/CMakeLists.txt).
#include "cloudsim/cloudsim.h"
#include "support/eventually.h"
#include "support/gateway_run.h"
#include "support/procfs.h"
#include "support/sockets.h"
#include "support/targets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using cvtest::eventually;

// True unless this process has a network namespace apart from its parent's
// (ctest's): the packet filter would then reach beyond this test.
bool sharesParentNetwork() {
  struct stat self {}, parent {};
  std::string parentNs = "/proc/" + std::to_string(::getppid()) + "/ns/net";
  if (::stat("/proc/self/ns/net", &self) != 0 || ::stat(parentNs.c_str(), &parent) != 0) return true;
  return self.st_ino == parent.st_ino && self.st_dev == parent.st_dev;
}

// Drops every packet to or from the given ports on this machine, both ways.
class PacketDrop {
 public:
  PacketDrop() {
    nft("table inet deadpeer {\n"
        "  set ports { type inet_service; }\n"
        "  chain input {\n"
        "    type filter hook input priority 0; policy accept;\n"
        "    tcp sport @ports drop\n"
        "    tcp dport @ports drop\n"
        "  }\n"
        "}\n");
  }
  ~PacketDrop() { nft("delete table inet deadpeer\n"); }
  void drop(const std::vector<int>& ports) {
    std::string list;
    for (int p : ports) list += (list.empty() ? "" : ", ") + std::to_string(p);
    nft("add element inet deadpeer ports { " + list + " }\n");
  }

 private:
  static void nft(const std::string& commands) {
    cvtest::ProcessOptions o;
    o.args = {"-f", "-"};
    o.stdinMode = cvtest::StdinMode::Text;
    o.stdinText = commands;
    auto r = cvtest::run("/usr/sbin/nft", o);
    EXPECT_EQ(r.status.code, 0) << commands << r.err;
  }
};

// A target that echoes, sends on request, and tells the gateway's port of its
// current connection and whether the gateway has ended it.
class HeldTarget {
 public:
  std::string addr() const { return server_->addr(); }
  int gatewayPort() {
    std::lock_guard l(mu_);
    return gatewayPort_;
  }
  bool ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  void send(std::string_view bytes) {
    std::lock_guard l(mu_);
    ASSERT_GE(fd_, 0);
    ASSERT_TRUE(cvtest::sendAll(fd_, bytes));
  }

 private:
  void serve(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    {
      std::lock_guard l(mu_);
      fd_ = fd;
      gatewayPort_ = ntohs(peer.sin_port);
      ended_ = false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      std::lock_guard l(mu_);
      if (!cvtest::sendAll(fd, buf, static_cast<size_t>(n))) break;
    }
    std::lock_guard l(mu_);
    fd_ = -1;
    ended_ = true;
  }

  std::mutex mu_;
  int fd_ = -1;
  int gatewayPort_ = 0;
  bool ended_ = false;
  // Last: its connections end before the state they use goes.
  std::unique_ptr<cvtest::TcpServer> server_ = std::make_unique<cvtest::TcpServer>([this](int fd) { serve(fd); });
};

TEST(DeadPeer, VanishedPeersEndTheirTunnelsWithinAboutTwoMinutes) {
  if (sharesParentNetwork()) GTEST_SKIP() << "needs a network namespace of its own: run it through ctest";
  PacketDrop filter;
  cvsim::CloudSim sim;
  ASSERT_FALSE(sim.start());
  auto echo = cvtest::echoServer();

  // Which connection of the tunnel vanishes, and whether the gateway has
  // sent data into it that stays unacknowledged.
  struct Case {
    const char* name;
    bool dataConnection;
    bool busy;
    HeldTarget target{};
    cvsim::Peer data{};
  };
  Case cases[] = {
      {"idle, target connection lost", false, false},
      {"busy, target connection lost", false, true},
      {"idle, data connection lost", true, false},
      {"busy, data connection lost", true, true},
  };
  auto targetName = [&](const Case& c) { return "t" + std::to_string(&c - cases); };

  cvtest::GatewayConfig config;
  config.serverUrl = sim.url();
  config.targets["echo"] = echo->addr();
  for (const Case& c : cases) config.targets[targetName(c)] = c.target.addr();
  cvtest::TempDir dir;
  cvtest::GatewayProcess gw(dir, config, {"-debug"});
  ASSERT_TRUE(sim.waitForRegister(10s));
  // The reachability checks have connected to each target and gone.
  ASSERT_TRUE(sim.waitForMessage([](const std::string& m) { return m.find("\"target_status\"") != m.npos; }, 15s));
  const int pid = gw.process().pid();
  const int restingFds = cvtest::openFds(pid);

  auto survivor = sim.waitForData(sim.openTunnel("echo", false), 10s);
  ASSERT_TRUE(survivor);
  std::vector<int> ports;
  for (Case& c : cases) {
    c.data = sim.waitForData(sim.openTunnel(targetName(c), false), 10s);
    ASSERT_TRUE(c.data) << c.name;
    c.data.sendBinary("hello");
    ASSERT_EQ(c.data.readBytes(5, 10s), "hello") << c.name;
    ports.push_back(c.dataConnection ? c.data.remotePort() : c.target.gatewayPort());
    ASSERT_GT(ports.back(), 0) << c.name;
  }

  // Idle means nothing left unacknowledged (acknowledgements may be delayed).
  ASSERT_TRUE(eventually(
      [&] { return std::all_of(ports.begin(), ports.end(), [](int p) { return cvtest::unacknowledgedBytes(p) == 0; }); },
      5s));
  filter.drop(ports);
  for (Case& c : cases) {
    if (!c.busy) continue;
    if (c.dataConnection)
      c.target.send("never acknowledged");
    else
      c.data.sendBinary("never acknowledged");
  }
  // The gateway closes the side that still works: the simulator sees the
  // data connection end, or the target its connection.
  auto ended = [](Case& c) { return c.dataConnection ? c.target.ended() : c.data.waitEnded(0ms); };
  eventually([&] { return std::all_of(std::begin(cases), std::end(cases), ended); }, 180s);
  for (Case& c : cases) EXPECT_TRUE(ended(c)) << c.name;
  EXPECT_TRUE(eventually([&] { return gw.count("Tunnel closed: ") == 4; }, 10s)) << gw.log();

  // The idle tunnel that kept its connections, and the control connection, live on.
  survivor.sendBinary("still here");
  EXPECT_EQ(survivor.readBytes(10, 10s), "still here");
  EXPECT_EQ(sim.controls().size(), 1u);
  survivor.close(1000);
  EXPECT_TRUE(eventually([&] { return cvtest::openFds(pid) == restingFds; }, 15s))
      << cvtest::openFds(pid) << " open, " << restingFds << " at rest";
}

}  // namespace
