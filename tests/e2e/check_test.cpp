// The check command of the real binary against the simulator and real targets.
#include "cloudsim/cloudsim.h"
#include "support/gateway_run.h"
#include "support/sockets.h"
#include "support/targets.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using cvsim::Attempt;

class Check : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim.start()); }

  cvtest::RunResult check(const cvtest::GatewayConfig& c, std::chrono::milliseconds limit = 30s) {
    cvtest::ProcessOptions o;
    o.args = {"check", "-config", dir.write("config.yaml", cvtest::configYaml(c))};
    return cvtest::run(cvtest::gatewayBinary(), o, limit);
  }
  cvtest::GatewayConfig config(std::map<std::string, std::string> targets) {
    cvtest::GatewayConfig c;
    c.serverUrl = sim.url();
    c.targets = std::move(targets);
    return c;
  }
  std::string path() { return cvtest::gatewayPath(dir.path() + "/config.yaml"); }
  std::string serverOk() {
    return "OK   server " + sim.url() + ": Connected to 127.0.0.1:" + std::to_string(sim.port()) +
           " and the API key was accepted.\n";
  }

  cvtest::TempDir dir;
  cvsim::CloudSim sim;
};

TEST_F(Check, EverythingWorksGivesCode0AndSendsOnlyTheKey) {
  auto echo = cvtest::echoServer();
  auto r = check(config({{"db", echo->addr()}}));
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  std::regex want("OK   config: " + std::regex_replace(path(), std::regex(R"(\\)"), R"(\\)") + "\nOK   target db \\(" + echo->addr() +
                  "\\): Reachable over TCP in \\d+ ms\\.\n");
  EXPECT_TRUE(std::regex_search(r.out, want)) << r.out;
  EXPECT_TRUE(r.out.size() > serverOk().size() && r.out.substr(r.out.size() - serverOk().size()) == serverOk()) << r.out;
  auto c = sim.controls().at(0);
  EXPECT_EQ(cvsim::headerValue(c.headers, "Authorization"), "Bearer demo-key");
  EXPECT_EQ(cvsim::headerValue(c.headers, "X-Tunnel-ID"), "");
  EXPECT_EQ(c.registerMessage, "");
}

TEST_F(Check, UnreachableTargetAmongSeveralGivesCode1AndEveryLine) {
  auto echo = cvtest::echoServer();
  const int deadPort = cvtest::closedLoopbackPort();
  std::string dead = "127.0.0.1:" + std::to_string(deadPort);
  auto r = check(config({{"a", echo->addr()}, {"b", dead}}));
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.out.find("FAIL target b (" + dead + "): Nothing accepts connections on " + dead +
                       " (connection refused). Check the port and that the service is running.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("OK   target a ("), std::string::npos);
  EXPECT_NE(r.out.find(serverOk()), std::string::npos) << r.out;
}

TEST_F(Check, RejectedKeyFailsTheServerLine) {
  sim.setControlAttempts({Attempt::reject(401)});
  auto echo = cvtest::echoServer();
  auto r = check(config({{"db", echo->addr()}}));
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.out.find("FAIL server " + sim.url() +
                       ": corvellan rejected the API key (HTTP 401). Check that you copied the whole key, that it was "
                       "not deleted, and that it belongs to the right organization and server.\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Check, SilentHandshakeOnAnOpenPortIsExplainedAfterTheTimeLimit) {
  // The simulator accepts the connection and stays silent, so the check has to run into its own
  // time limit. The run gets 40 seconds instead of 30 to leave room for that.
  sim.setControlAttempts({Attempt::noAnswer()});
  auto echo = cvtest::echoServer();
  auto r = check(config({{"db", echo->addr()}}), 40s);
  EXPECT_EQ(r.status.code, 1);
  std::string hp = "127.0.0.1:" + std::to_string(sim.port());
  EXPECT_NE(r.out.find("FAIL server " + sim.url() + ": " + hp +
                       " accepts connections but did not answer the gateway handshake. Check that the server URL ends "
                       "in /ws/tunnels, for example wss://gateway.corvellan.io/ws/tunnels. A proxy that blocks WebSocket "
                       "connections can also cause this.\n"),
            std::string::npos)
      << r.out;
}

// A ws:// server URL sends the key in clear text: check says so after the
// target warnings, unless the host is this machine. Run without a network
// (a namespace of its own) so that nothing leaves the machine.
TEST_F(Check, CleartextServerUrlIsAWarningUnlessLoopback) {
  struct Case {
    std::string url;
    std::string warning;
  } cases[] = {
      {"ws://gw.example/ws/tunnels", "WARN server URL: the API key is sent unencrypted to gw.example:80.\n"},
      {"http://10.1.2.3:8080/ws/tunnels", "WARN server URL: the API key is sent unencrypted to 10.1.2.3:8080.\n"},
      {"ws://localhost:1/ws/tunnels", ""},
      {"ws://127.0.0.1:1/ws/tunnels", ""},
      {"wss://gw.example/ws/tunnels", ""},
  };
  for (const auto& c : cases) {
    cvtest::GatewayConfig cfg = config({{"db", "127.0.0.1:1"}, {"Bad", "127.0.0.1:2"}});
    cfg.serverUrl = c.url;
    cvtest::ProcessOptions o;
    o.args = cvtest::commandFor(cvtest::gatewayBinary());
    o.args.insert(o.args.begin(), "--net");
    o.args.insert(o.args.end(), {"check", "-config", dir.write("config.yaml", cvtest::configYaml(cfg))});
    auto r = cvtest::run("/usr/bin/unshare", o, 60s);
    const std::string targetWarning = "WARN target \"Bad\": ";
    size_t at = r.out.find(targetWarning);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    size_t next = r.out.find('\n', at) + 1;
    EXPECT_EQ(r.out.substr(next, c.warning.size()), c.warning) << c.url << "\n" << r.out;
    EXPECT_EQ(r.out.find("unencrypted") != std::string::npos, !c.warning.empty()) << c.url << "\n" << r.out;
  }
}

TEST_F(Check, MissingConfigurationIsOneLine) {
  cvtest::ProcessOptions o;
  o.args = {"check", "-config", dir.path() + "/none.yaml"};
  auto r = cvtest::run(cvtest::gatewayBinary(), o);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "FAIL config: No configuration found at " + cvtest::gatewayPath(dir.path() + "/none.yaml") + ".\n");
  EXPECT_EQ(sim.controls().size(), 0u);
}

// What is not a configuration file, or holds values that cannot go into a
// header, fails the config line at once, before any connection.
TEST_F(Check, AFileThatIsNoConfigurationOrUnfitValuesFailTheConfigLine) {
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // an open that waited for a writer would never end
  const std::string unfit =
      dir.write("unfit.yaml", "tunnel_id: \"t\\0evil\"\nserver_url: \"" + sim.url() + "\"\napi_key: " +
                                  std::string(200000, 'k') + "\ntargets:\n  db: \"127.0.0.1:1\"\n");
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "FAIL config: cannot read " + cvtest::gatewayPath(fifo) + ": not a regular file\n"},
      {"/dev/zero", "FAIL config: cannot read " + cvtest::gatewayPath("/dev/zero") + ": not a regular file\n"},
      {unfit, "FAIL config: The configuration in " + cvtest::gatewayPath(unfit) + " is incomplete:\n"
              "  - tunnel_id: must not contain control characters such as tabs.\n"
              "  - api_key: must be at most 4096 bytes long. Copy the API key from corvellan again.\n"},
  };
  for (const auto& [path, want] : cases) {
    cvtest::ProcessOptions o;
    o.args = {"check", "-config", path};
    auto r = cvtest::run(cvtest::gatewayBinary(), o, 30s);
    EXPECT_EQ(r.status.code, 1) << path;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "") << path;
  }
  EXPECT_EQ(sim.controls().size(), 0u);
}

TEST_F(Check, InvalidTargetNameIsAWarningOnly) {
  auto echo = cvtest::echoServer();
  auto r = check(config({{"Bad_Name", echo->addr()}}));
  // The badly named target is still tried and reachable, so the exit code stays 0.
  EXPECT_EQ(r.status.code, 0) << r.out;
  EXPECT_NE(r.out.find("OK   config: " + path() +
                       "\nWARN target \"Bad_Name\": use only lowercase letters, digits, - and _ in target names. The "
                       "name becomes the host name of the connection URL in corvellan.\nOK   target Bad_Name ("),
            std::string::npos)
      << r.out;
}

}  // namespace
