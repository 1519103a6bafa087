// Name lookups through the real binary against a name server that never
// answers: the gateway runs in a mount namespace of its own whose
// /etc/resolv.conf names that server, so every lookup of a name outside
// /etc/hosts stalls for far longer than the limits under test.
#include "cloudsim/cloudsim.h"
#include "support/gateway_run.h"
#include "support/targets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Listens on UDP and TCP port 53 of a loopback address of its own (parallel
// runs do not collide), records the names it is asked for, and answers
// nothing: TCP connections are accepted and left silent.
class SilentNameServer {
 public:
  SilentNameServer() {
    int pid = getpid();
    ip_ = "127.53." + std::to_string(pid / 250 % 250 + 1) + "." + std::to_string(pid % 250 + 1);
    udp_ = bound(SOCK_DGRAM);
    tcp_ = bound(SOCK_STREAM);
    if (tcp_ >= 0 && listen(tcp_, 16) != 0) ADD_FAILURE() << "listen: " << strerror(errno);
    if (pipe(stop_) != 0) ADD_FAILURE() << "pipe: " << strerror(errno);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentNameServer() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {udp_, tcp_, stop_[0], stop_[1]}) close(fd);
    for (int fd : held_) close(fd);
  }
  const std::string& ip() const { return ip_; }
  // When the first query for `name` arrived, waiting up to `timeout` for it.
  std::optional<Clock::time_point> askedAt(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    if (!asked_.wait_for(l, timeout, [&] { return firstAsked_.count(name) > 0; })) return std::nullopt;
    return firstAsked_.at(name);
  }

 private:
  int bound(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "cannot bind " << ip_ << ":53: " << strerror(errno);
    }
    return fd;
  }

  void serve() {
    for (;;) {
      pollfd fds[] = {{stop_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        unsigned char q[512];
        ssize_t n = recv(udp_, q, sizeof q, 0);
        if (n > 12) record(queryName(q + 12, q + n));
      }
      if (fds[2].revents) {
        int fd = accept(tcp_, nullptr, nullptr);
        if (fd >= 0) held_.push_back(fd);
      }
    }
  }

  // The dotted name of a query's question (labels after the 12-byte header).
  static std::string queryName(const unsigned char* p, const unsigned char* end) {
    std::string name;
    while (p < end && *p != 0 && p + 1 + *p <= end) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(p + 1), *p);
      p += 1 + *p;
    }
    return name;
  }

  void record(const std::string& name) {
    std::lock_guard l(mu_);
    firstAsked_.emplace(name, Clock::now());
    asked_.notify_all();
  }

  std::string ip_;
  int udp_ = -1;
  int tcp_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> held_;  // only the serving thread touches it until the end
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable asked_;
  std::map<std::string, Clock::time_point> firstAsked_;
};

class StalledDns : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim.start()); }

  // The command line that runs a program with /etc/resolv.conf naming the
  // silent server: 30 s for one try, far past every limit tested here.
  std::vector<std::string> launcher() {
    std::string conf = dir.write("resolv.conf", "nameserver " + dns.ip() + "\noptions timeout:30 attempts:1\n");
    return {"/usr/bin/unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", conf};
  }
  cvtest::GatewayConfig config(std::map<std::string, std::string> targets) {
    cvtest::GatewayConfig c;
    c.serverUrl = sim.url();
    c.targets = std::move(targets);
    return c;
  }
  void startGateway(std::map<std::string, std::string> targets) {
    gw = std::make_unique<cvtest::GatewayProcess>(dir, config(std::move(targets)), std::vector<std::string>{},
                                                  std::vector<std::pair<std::string, std::string>>{}, launcher());
    ASSERT_TRUE(sim.waitForRegister(10s)) << gw->log();
  }

  SilentNameServer dns;  // outlives the gateway, whose lookups it holds
  cvtest::TempDir dir;
  cvsim::CloudSim sim;
  std::unique_ptr<cvtest::GatewayProcess> gw;
};

// A target whose name stalls fails at its 8-second check limit; the target
// at an IP address passes.
TEST_F(StalledDns, CheckOfAStalledNameEndsWithinTheCheckLimit) {
  auto echo = cvtest::echoServer();
  cvtest::ProcessOptions o;
  auto args = launcher();
  o.args.assign(args.begin() + 1, args.end());
  auto cfg = config({{"echo", echo->addr()}, {"slow", "slow.invalid.test:5432"}});
  o.args.insert(o.args.end(), {cvtest::gatewayBinary(), "check", "-config", dir.write("config.yaml", cvtest::configYaml(cfg))});
  auto started = Clock::now();
  auto r = cvtest::run(args.front(), o, 60s);
  auto took = Clock::now() - started;

  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  EXPECT_LT(took, 9s) << r.out;
  EXPECT_NE(r.out.find("OK   target echo (" + echo->addr() + "): Reachable over TCP"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FAIL target slow (slow.invalid.test:5432): No answer from slow.invalid.test:5432. A firewall "
                       "between this machine and the target probably blocks the port, or the address is wrong.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(dns.askedAt("slow.invalid.test", 0ms)) << "the lookup never reached the name server";
}

// While lookups stall, every other name is looked up at once, not after
// them, and a tunnel to an IP address carries bytes.
TEST_F(StalledDns, OtherNamesAndTunnelsDoNotWaitForAStalledLookup) {
  auto echo = cvtest::echoServer();
  std::map<std::string, std::string> targets = {{"echo", echo->addr()}};
  const int stalled = 4;
  for (int i = 1; i <= stalled; i++) {
    targets["slow" + std::to_string(i)] = "slow-" + std::to_string(i) + ".invalid.test:5432";
  }
  startGateway(targets);

  std::vector<cvsim::Peer> waiting;
  auto opened = Clock::now();
  for (int i = 1; i <= stalled; i++) {
    waiting.push_back(sim.waitForData(sim.openTunnel("slow" + std::to_string(i), false), 10s));
    ASSERT_TRUE(waiting.back());
  }
  for (int i = 1; i <= stalled; i++) {
    std::string name = "slow-" + std::to_string(i) + ".invalid.test";
    auto asked = dns.askedAt(name, 5s);
    ASSERT_TRUE(asked) << name;
    EXPECT_LT(*asked - opened, 3s) << name;
  }

  auto data = sim.waitForData(sim.openTunnel("echo", false), 10s);
  ASSERT_TRUE(data);
  data.sendBinary("while lookups stall");
  EXPECT_EQ(data.readBytes(19, 5s), "while lookups stall");
  for (auto& peer : waiting) EXPECT_FALSE(peer.read(0ms)) << "a stalled tunnel ended already";
}

// The SQL Server Browser lookup of a "host\INSTANCE" target ends at its
// 3-second limit, also when the name lookup is what hangs.
TEST_F(StalledDns, SqlInstanceLookupEndsWithinItsLimit) {
  startGateway({{"sql", "slow-sql.invalid.test\\INST"}});
  auto opened = Clock::now();
  auto data = sim.waitForData(sim.openTunnel("sql", false), 10s);
  ASSERT_TRUE(data);
  auto msg = data.read(10s);
  auto took = Clock::now() - opened;
  ASSERT_TRUE(msg);
  EXPECT_LT(took, 4s);
  std::string text =
      "Tunnel agent could not find the port of target \\\"sql\\\" (slow-sql.invalid.test\\\\INST): could not resolve "
      "slow-sql.invalid.test to look up instance INST: Connection timed out";
  EXPECT_EQ(msg->data, "{\"error\":\"" + text + "\",\"type\":\"error\"}\n");
  EXPECT_TRUE(dns.askedAt("slow-sql.invalid.test", 0ms));
}

}  // namespace
