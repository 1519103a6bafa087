// The script runner through the real binary: the simulator opens tunnels to
// "runner" and speaks HTTP on them; a stand-in script host runs the scripts.
#include "base/text.h"
#include "cloudsim/cloudsim.h"
#include "script/script_fixture.h"
#include "support/gateway_run.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using cvtest::GatewayConfig;
using cvtest::GatewayProcess;

std::string request(const std::string& method, const std::string& body) {
  return method + " /execute HTTP/1.1\r\nHost: runner\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string scriptRequest(const std::string& script) {
  return request("POST", "{\"script\":\"" + script + "\",\"engine\":\"vbs\",\"timeoutSeconds\":20}");
}

// Reads one HTTP response (headers and a body of Content-Length bytes).
std::string readResponse(cvsim::Peer& peer, std::string& pending) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = cv::toLower(pending.substr(0, end));
      auto at = head.find("\r\ncontent-length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
      if (pending.size() >= end + 4 + length) {
        std::string response = pending.substr(0, end + 4 + length);
        pending.erase(0, response.size());
        return response;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return "";
    auto msg = peer.read(left);
    if (!msg) return "";
    pending += msg->data;
  }
}

std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class RunnerTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sim.start());
    std::filesystem::create_directories(tmp());
    GatewayConfig c;
    c.serverUrl = sim.url();
    c.scriptRunner = true;
    gw = std::make_unique<GatewayProcess>(dir, c, std::vector<std::string>{},
                                          std::vector<std::pair<std::string, std::string>>{
                                              {"SystemRoot", cvtest::scriptHostRoot()}, {"TMPDIR", tmp()}});
    auto reg = sim.waitForRegister(10s);
    ASSERT_TRUE(reg) << gw->log();
    ASSERT_NE(reg->find(R"("targets":[{"name":"runner"}])"), std::string::npos) << *reg;
  }
  std::string tmp() const { return dir.path() + "/tmp"; }

  cvtest::TempDir dir;
  cvsim::CloudSim sim;
  std::unique_ptr<GatewayProcess> gw;
};

TEST_F(RunnerTunnel, SeveralRequestsOnOneKeepAliveConnection) {
  auto data = sim.waitForData(sim.openTunnel("runner", false), 10s);
  ASSERT_TRUE(data);
  struct Exchange {
    std::string request;
    std::string status;
    std::string body;
  } exchanges[] = {
      {scriptRequest("exit 3"), "HTTP/1.1 200 OK", "{\"exitCode\":3,\"output\":\"\",\"timedOut\":false}\n"},
      {scriptRequest(cvtest::printUTF16("h\xC3\xA9llo")), "HTTP/1.1 200 OK",
       "{\"exitCode\":0,\"output\":\"h\xC3\xA9llo\",\"timedOut\":false}\n"},
      {request("GET", ""), "HTTP/1.1 400 Bad Request",
       "{\"exitCode\":-1,\"output\":\"\",\"error\":\"POST JSON {script, engine, timeoutSeconds} required\","
       "\"timedOut\":false}\n"},
  };
  std::string pending;
  size_t in = 0, out = 0;
  for (const auto& e : exchanges) {
    data.sendBinary(e.request);
    std::string response = readResponse(data, pending);
    ASSERT_FALSE(response.empty()) << e.request << gw->log();
    EXPECT_EQ(response.substr(0, response.find("\r\n")), e.status);
    EXPECT_NE(response.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << response;
    EXPECT_EQ(bodyOf(response), e.body);
    in += e.request.size();
    out += response.size();
  }
  data.close(1000);
  std::string closed = "Tunnel closed: in-process script runner (in: " + std::to_string(in) +
                       " bytes, out: " + std::to_string(out) + " bytes)\n";
  EXPECT_TRUE(gw->waitLog(closed)) << gw->log();
  std::string log = gw->log();
  EXPECT_NE(log.find("Runner request served in-process: runner\n"), std::string::npos);
  EXPECT_EQ(gw->count("Script run finished: vbs"), 2);
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

TEST_F(RunnerTunnel, TwoTunnelsRunScriptsAtOnce) {
  // Each script waits for the other one's mark: both finish only when they
  // run at the same time.
  auto script = [&](const std::string& mine, const std::string& theirs) {
    return "touch " + dir.path() + "/" + mine + "; while [ ! -e " + dir.path() + "/" + theirs +
           " ]; do sleep 0.05; done; " + cvtest::printUTF16(mine);
  };
  auto a = sim.waitForData(sim.openTunnel("runner", false), 10s);
  auto b = sim.waitForData(sim.openTunnel("runner", false), 10s);
  ASSERT_TRUE(a && b);
  a.sendBinary(scriptRequest(script("a", "b")));
  b.sendBinary(scriptRequest(script("b", "a")));
  std::string pa, pb;
  EXPECT_EQ(bodyOf(readResponse(a, pa)), "{\"exitCode\":0,\"output\":\"a\",\"timedOut\":false}\n") << gw->log();
  EXPECT_EQ(bodyOf(readResponse(b, pb)), "{\"exitCode\":0,\"output\":\"b\",\"timedOut\":false}\n") << gw->log();
}

}  // namespace
