// Desktop mode of the real binary: JSON lines over pipes, against the local
// cloud simulator.
#include "cloudsim/cloudsim.h"
#include "config/config.h"
#include "service/token.h"
#include "support/eventually.h"
#include "support/gateway_run.h"
#include "support/process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using cvtest::readFile;

using namespace std::chrono_literals;
using cvsim::Attempt;
namespace fs = std::filesystem;

// Drives the gateway's desktop mode as an app would: one JSON command per line on standard input,
// one JSON event per line on standard output, and the log on standard error. Each run first
// reports its saved configuration and its status, then answers commands in order. Event counts and
// indexes in the tests run from the start of the process, so every expected number includes those
// first events. Tests compare the events, the configuration file and the connections seen by the
// simulator, because a connect, a disconnect or a removal has to change all three together.
const std::string kNotConnected = "This computer is not connected to corvellan.";
// A configured event without a tunnel ID means that no usable configuration is in force.
const std::string kConfiguredNone = R"({"type":"configured"})";

// The script engines the gateway under test finds, and its system.
std::string engines() { return cvtest::windowsGateway() ? R"(["powershell","vbs"])" : R"(["bash"])"; }
std::string systemName() { return cvtest::windowsGateway() ? "windows" : "linux"; }

// `path` as the gateway writes it, inside a JSON string.
std::string jsonPath(const std::string& path) {
  std::string out;
  for (char c : cvtest::gatewayPath(path)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// The text is put in without JSON escaping, so the arguments must not contain quotes, backslashes
// or control characters. The key order matters, since events are compared as strings.
std::string statusEvent(const std::string& state, const std::string& message) {
  return R"({"type":"status","state":")" + state + R"(","message":")" + message + R"("})";
}

// The gateway in desktop mode with a pipe on standard input.
class DesktopRun {
 public:
  DesktopRun(const std::string& configPath, const std::string& server,
             std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"}}) {
    cvtest::ProcessOptions o;
    o.args = {"desktop", "-config", configPath, "-server", server};
    o.env = std::move(env);
    o.unsetEnv = {"SystemRoot"};
    o.stdinMode = cvtest::StdinMode::Pipe;
    process = std::make_unique<cvtest::Process>(cvtest::gatewayBinary(), o);
  }

  // A fatal failure here returns from send() only. The test is marked as failed but runs on to its
  // next wait.
  void send(const std::string& line) { ASSERT_TRUE(process->writeStdin(line + "\n")); }

  // Complete event lines so far, without their line feeds.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::istringstream in(process->out());
    for (std::string line; std::getline(in, line);) {
      // getline reaches the end of the input only on a last piece that has no line feed. For
      // "a\nb" it yields "a", which is kept, and "b", which is left out because its rest may still
      // be on the way.
      if (!in.eof()) out.push_back(line);
    }
    return out;
  }

  // Waits until at least `n` event lines have arrived; returns them.
  std::vector<std::string> waitEvents(size_t n, std::chrono::milliseconds timeout = 15s) {
    // Counts line feeds rather than lines, so a half-written event does not end the wait. The
    // result is ignored: after a timeout the caller gets what has arrived, and more than n is
    // possible too, so callers check the size or the whole list.
    process->waitForOutput(
        [&](const std::string& out, const std::string&) {
          return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= n;
        },
        timeout);
    return events();
  }

  std::string log() const { return cvtest::stripTimestamps(process->err()); }

  std::unique_ptr<cvtest::Process> process;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim.start()); }

  // The last field is false in the code. The connect test expects it to be true in the saved file,
  // so that value comes from desktop mode and not from the token.
  cv::Config code(const std::string& tunnelId = "site-a") {
    return cv::Config{tunnelId, sim.url(), "demo-key", {{"db", "127.0.0.1:1"}}, false};
  }
  std::string token(const cv::Config& cfg) { return cv::encodeInstallToken(cfg); }
  std::string hostPort() { return "127.0.0.1:" + std::to_string(sim.port()); }
  // An empty token or id leaves its key out altogether; command("preview", "", "p4") therefore
  // sends a preview with no token, not one with an empty token. Nothing is escaped.
  std::string command(const std::string& type, const std::string& token = "", const std::string& id = "") {
    std::string line = R"({"type":")" + type + "\"";
    if (!token.empty()) line += R"(,"token":")" + token + "\"";
    if (!id.empty()) line += R"(,"id":")" + id + "\"";
    return line + "}";
  }
  std::string connecting() { return statusEvent("connecting", "Connecting to " + hostPort() + "..."); }

  cvtest::TempDir dir;
  // Built from dir, so dir has to be declared before it.
  std::string configPath = dir.path() + "/gateway.yaml";
  cvsim::CloudSim sim;
};

TEST(DesktopServerFlag, MissingOrNotAGatewayURLEndsWithCode1AndNothingOnStdout) {
  cvtest::TempDir dir;
  const std::string message =
      "desktop needs -server with the corvellan gateway URL, for example wss://gateway.corvellan.io/ws/tunnels\n";
  for (const std::vector<std::string>& server : std::vector<std::vector<std::string>>{
           {}, {"-server", ""}, {"-server", "ftp://h/ws/tunnels"}, {"-server", "gateway"},
           {"-server", "wss://h/other"}}) {
    cvtest::ProcessOptions o;
    o.args = {"desktop", "-config", dir.path() + "/gateway.yaml"};
    o.args.insert(o.args.end(), server.begin(), server.end());
    o.stdinMode = cvtest::StdinMode::Text;
    o.stdinText = R"({"type":"disconnect"})" "\n";
    auto r = cvtest::run(cvtest::gatewayBinary(), o);
    std::string label = server.empty() ? "no -server" : server[1];
    EXPECT_EQ(r.status.code, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_NE(r.err.find(message), std::string::npos) << label << ": " << r.err;
  }
}

TEST_F(Desktop, WithoutConfigurationPreviewsAndIgnoresWhatIsNotACommand) {
  // An http address without a path stands for the gateway endpoint of that host.
  DesktopRun app(configPath, "http://" + hostPort());
  std::string damaged = token(code());
  damaged.insert(10, " ");
  cv::Config other = code();
  other.ServerURL = "wss://other.example/ws/tunnels";
  app.send(command("preview", token(code()), "p1"));
  app.send("this is not JSON");
  app.send("");
  app.send(R"({"type":"Connect","token":")" + token(code()) + "\"}");
  app.send(R"({"type":"connect","token":5})");
  app.send(command("preview", token(other), "p2"));
  app.send(command("preview", damaged, "p3"));
  app.send(command("disconnect"));  // nothing to disconnect: no error, and the status stays
  app.send(command("preview", "", "p4"));
  auto events = app.waitEvents(7);
  EXPECT_EQ(events, (std::vector<std::string>{
                        kConfiguredNone,
                        statusEvent("stopped", kNotConnected),
                        R"({"type":"preview","id":"p1","engines":)" + engines() + R"(,"tunnelId":"site-a","serverUrl":")" +
                            hostPort() + R"(","targets":[{"name":"db","address":"127.0.0.1:1"}]})",
                        R"({"type":"preview","message":"This gateway code is for other.example:443, but this app )"
                        R"(uses )" + hostPort() + R"(. Create the code in the corvellan this app shows.","id":"p2"})",
                        R"({"type":"preview","message":"the install token is damaged (illegal base64 data at input )"
                        R"(byte 5). Copy the whole command from corvellan again","id":"p3"})",
                        kConfiguredNone,
                        R"({"type":"preview","message":"this is not a gateway install token. Copy the whole command )"
                        R"(from corvellan again","id":"p4"})",
                    }));
  app.process->closeStdin();
  auto status = app.process->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(app.events().size(), 7u);
  EXPECT_FALSE(fs::exists(configPath));
  EXPECT_TRUE(sim.controls().empty());
  std::string log = app.log();
  EXPECT_NE(log.find("Ignoring a message from the desktop app that is not JSON\n"
                     "Ignoring a message from the desktop app that is not JSON\n"
                     "Ignoring unknown desktop command \"Connect\"\n"
                     "Ignoring a message from the desktop app that is not JSON\n"),
            std::string::npos)
      << log;
}

TEST_F(Desktop, PreviewLeavesEnginesOutWhenNoneIsFound) {
  if (cvtest::windowsGateway()) GTEST_SKIP() << "the Windows engines are in the system folder: a system without them is not checked";
  DesktopRun app(configPath, sim.url(), {{"PATH", dir.path()}});
  app.send(command("preview", token(code()), "p1"));
  auto events = app.waitEvents(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], R"({"type":"preview","id":"p1","tunnelId":"site-a","serverUrl":")" + hostPort() +
                           R"(","targets":[{"name":"db","address":"127.0.0.1:1"}]})");
}

TEST_F(Desktop, ConnectReconnectAndDisconnect) {
  DesktopRun app(configPath, sim.url());
  ASSERT_EQ(app.waitEvents(2).size(), 2u);

  app.send(command("connect", token(code("site-a"))));
  auto reg = sim.waitForRegister(10s);
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg, R"({"type":"register","tunnelId":"site-a","targets":[{"name":"db"},{"name":"runner"}],)"
                  R"("desktop":{"os":")" + systemName() + R"(","engines":)" + engines() + "}}\n");
  auto events = app.waitEvents(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2], R"({"type":"configured","tunnelId":"site-a","targets":[{"name":"db","address":"127.0.0.1:1"}]})");
  EXPECT_EQ(events[3], connecting());
  EXPECT_EQ(events[4].rfind(R"({"type":"status","state":"connected","message":"Connected to )" + hostPort(), 0), 0u)
      << events[4];
  cv::Config saved;
  ASSERT_FALSE(cv::loadConfig(configPath, saved));
  EXPECT_EQ(saved, (cv::Config{"site-a", sim.url(), "demo-key", {{"db", "127.0.0.1:1"}}, true}));
  EXPECT_NE(readFile(configPath).find("enable_script_runner: true\n"), std::string::npos);

  // A second code replaces the first: the old connection ends before the new
  // gateway registers.
  app.send(command("connect", token(code("site-b"))));
  auto second = sim.waitForRegister(10s, 2);
  ASSERT_TRUE(second);
  cvsim::Peer current = sim.control();
  EXPECT_NE(second->find(R"("tunnelId":"site-b")"), std::string::npos) << *second;
  auto controls = sim.controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_TRUE(controls[0].ended);
  events = app.waitEvents(8);
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[5], R"({"type":"configured","tunnelId":"site-b","targets":[{"name":"db","address":"127.0.0.1:1"}]})");
  EXPECT_EQ(events[6], connecting());
  EXPECT_EQ(events[7].rfind(R"({"type":"status","state":"connected","message":"Connected to )", 0), 0u) << events[7];
  ASSERT_FALSE(cv::loadConfig(configPath, saved));
  EXPECT_EQ(saved.TunnelID, "site-b");

  app.send(command("disconnect"));
  events = app.waitEvents(10);
  ASSERT_EQ(events.size(), 10u) << app.process->out();
  EXPECT_EQ(events[8], kConfiguredNone);
  EXPECT_EQ(events[9], statusEvent("stopped", kNotConnected));
  EXPECT_FALSE(fs::exists(configPath));
  EXPECT_TRUE(current.waitEnded(5s));
  EXPECT_EQ(sim.controls().size(), 2u);

  app.process->closeStdin();
  auto status = app.process->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(Desktop, SavedConfigurationStartsAtOnceAndClosingStdinStopsIt) {
  cvtest::GatewayConfig saved;
  saved.serverUrl = sim.url();
  // Given as web before db, but the configured event lists db first: targets are reported in order
  // of their names.
  saved.targets = {{"web", "127.0.0.1:2"}, {"db", "127.0.0.1:1"}};
  saved.scriptRunner = true;
  dir.write("gateway.yaml", cvtest::configYaml(saved));
  DesktopRun app(configPath, sim.url());
  ASSERT_TRUE(sim.waitForRegister(10s));
  cvsim::Peer control = sim.control();
  // With a usable file there is no stopped status at the start. The three events are configured,
  // connecting and connected, without any command from the app.
  auto events = app.waitEvents(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"type":"configured","tunnelId":"site-a","targets":[{"name":"db","address":"127.0.0.1:1"},)"
                       R"({"name":"web","address":"127.0.0.1:2"}]})");
  EXPECT_EQ(events[1], connecting());
  EXPECT_EQ(events[2].rfind(R"({"type":"status","state":"connected")", 0), 0u) << events[2];

  // Closing standard input means that the app has quit, not that the user disconnected. The
  // connection ends and the process exits with 0, but the configuration is kept.
  app.process->closeStdin();
  auto status = app.process->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(control.waitEnded(5s));
  EXPECT_TRUE(fs::exists(configPath));  // still connected on the next start
}

TEST_F(Desktop, SavedConfigurationForAnotherServerDoesNotConnect) {
  cvtest::GatewayConfig saved;
  saved.serverUrl = "wss://other.example/ws/tunnels";
  saved.targets = {{"db", "127.0.0.1:1"}};
  dir.write("gateway.yaml", cvtest::configYaml(saved));
  DesktopRun app(configPath, sim.url());
  auto events = app.waitEvents(2);
  // A file for another server is reported as no configuration, with the reason in the status. The
  // port 443 in the message is not in the file; it is the default of wss.
  EXPECT_EQ(events, (std::vector<std::string>{
                        kConfiguredNone,
                        statusEvent("error", "This gateway code is for other.example:443, but this app uses " +
                                                 hostPort() + ". Create the code in the corvellan this app shows."),
                    }));
  // Waits the full second in the good case, since it has to show that nothing connects. The file
  // must outlive this, because it may still be right for an app that uses the other server.
  EXPECT_FALSE(sim.waitForConnections(1, 1s));
  EXPECT_TRUE(fs::exists(configPath));
}

TEST_F(Desktop, RemovalByTheServerDeletesTheConfigurationAndAllowsANewConnect) {
  // Only the first connection is scripted to end with 4001. The later connect with site-c meets a
  // simulator that accepts it and keeps it.
  sim.setControlAttempts({Attempt::acceptThen(Attempt::Then::close, 4001)});
  DesktopRun app(configPath, sim.url());
  app.send(command("connect", token(code())));
  auto events = app.waitEvents(7);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[2], R"({"type":"configured","tunnelId":"site-a","targets":[{"name":"db","address":"127.0.0.1:1"}]})");
  EXPECT_EQ(events[3], connecting());
  EXPECT_EQ(events[4].rfind(R"({"type":"status","state":"connected")", 0), 0u) << events[4];
  EXPECT_EQ(events[5].rfind(R"({"type":"status","state":"stopped","message":"corvellan removed this gateway. It does )"
                            R"(not reconnect until it is restarted. )",
                            0),
            0u)
      << events[5];
  // The order is the reverse of a disconnect: here the stopped status comes first and the empty
  // configuration after it. The file has to be gone once this event is out.
  EXPECT_EQ(events[6], kConfiguredNone);
  EXPECT_FALSE(fs::exists(configPath));

  // Desktop mode lives on: a new code connects again.
  app.send(command("connect", token(code("site-c"))));
  // The removed gateway had registered as well, so the new one is number two.
  auto reg = sim.waitForRegister(10s, 2);
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find(R"("tunnelId":"site-c")"), std::string::npos);
  EXPECT_TRUE(fs::exists(configPath));
}

// A removal that arrives while a new code is being connected must not delete
// the new code's file. Standard output is held full so that the bridge stops
// right after saving the new code, while the server removes the old gateway.
TEST_F(Desktop, RemovalOfTheReplacedGatewayKeepsTheNewCode) {
  DesktopRun app(configPath, sim.url());
  app.send(command("connect", token(code("site-a"))));
  ASSERT_TRUE(sim.waitForRegister(10s));
  cvsim::Peer old = sim.control();
  ASSERT_EQ(app.waitEvents(5).size(), 5u);

  // An answer whose length is known: a preview of a damaged code with id "x".
  app.send(command("preview", "damaged", "x"));
  auto events = app.waitEvents(6);
  ASSERT_EQ(events.size(), 6u);
  // The one-character id is part of this length, so the same answer with an id of n characters
  // takes previewLength - 1 + n bytes.
  const size_t previewLength = events[5].size() + 1;  // with its line feed

  // Fill the held pipe up to 10 bytes below its capacity.
  app.process->holdStdout(true);
  // The six events so far have been read, so the held pipe starts out empty and its whole capacity
  // counts.
  const int capacity = app.process->stdoutCapacity();
  // Guards the subtraction below, which is done in size_t and would wrap around for a pipe smaller
  // than the answer.
  ASSERT_GT(capacity, 4096);
  // With a capacity of 65536 and a previewLength of 150, the id gets 65377 characters and the
  // answer takes 149 + 65377 = 65526 bytes. That fits, but the configured event of the next
  // command is longer than the 10 bytes left, so its write blocks.
  app.send(command("preview", "damaged", std::string(static_cast<size_t>(capacity) - 10 - previewLength + 1, 'x')));
  app.send(command("connect", token(code("site-b"))));
  // The file is the only sign of progress while standard output is held. Once it names site-b, the
  // new code has been saved and the old gateway is still connected.
  ASSERT_TRUE(cvtest::eventually([&] { return readFile(configPath).find("site-b") != std::string::npos; }, 10s));

  old.close(4001);
  std::this_thread::sleep_for(500ms);  // the old gateway handles the removal meanwhile
  app.process->holdStdout(false);

  auto reg = sim.waitForRegister(10s, 2);
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find(R"("tunnelId":"site-b")"), std::string::npos);
  // Index 6 is the long preview; the three events of site-b follow directly. A stopped status or
  // an empty configuration from the old gateway would shift them and fail the comparison.
  events = app.waitEvents(10);
  ASSERT_EQ(events.size(), 10u) << app.process->out();
  EXPECT_EQ(events[7], R"({"type":"configured","tunnelId":"site-b","targets":[{"name":"db","address":"127.0.0.1:1"}]})");
  EXPECT_EQ(events[8], connecting());
  EXPECT_EQ(events[9].rfind(R"({"type":"status","state":"connected")", 0), 0u) << events[9];
  // Leaves time for a late event of the removal. The count must stay at 10, and the file must
  // still hold site-b.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app.events().size(), 10u) << app.process->out();
  cv::Config saved;
  ASSERT_FALSE(cv::loadConfig(configPath, saved));
  EXPECT_EQ(saved.TunnelID, "site-b");
}

// A key too long for a request header is refused like any other unusable
// code, and the bridge goes on; a tunnel ID and a key at the bound are sent.
TEST_F(Desktop, ACodeThatCannotBeSentIsRefusedAndOneAtTheBoundConnects) {
  const std::string key(4096, 'k');
  const std::string id(4096, 'i');
  sim.stop();
  cvsim::Options options;
  options.apiKey = key;
  ASSERT_FALSE(sim.start(options));
  DesktopRun app(configPath, sim.url());
  ASSERT_EQ(app.waitEvents(2).size(), 2u);

  app.send(command("connect", token(cv::Config{"site-a", sim.url(), std::string(200000, 'k'), {{"db", "127.0.0.1:1"}},
                                               false})));
  auto events = app.waitEvents(3);
  ASSERT_EQ(events.size(), 3u) << app.log();
  EXPECT_EQ(events[2], R"({"type":"connectError","message":"The configuration in )" + jsonPath(configPath) +
                           R"( is incomplete:\n  - api_key: must be at most 4096 bytes long. Copy the API key from )"
                           R"(corvellan again."})");
  EXPECT_FALSE(fs::exists(configPath));

  app.send(command("connect", token(cv::Config{id, sim.url(), key, {{"db", "127.0.0.1:1"}}, false})));
  ASSERT_TRUE(sim.waitForRegister(10s)) << app.log();
  EXPECT_EQ(cvsim::headerValue(sim.controls().at(0).headers, "X-Tunnel-ID"), id);
  events = app.waitEvents(6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[5].rfind(R"({"type":"status","state":"connected")", 0), 0u) << events[5];
}

TEST_F(Desktop, ALineLongerThanOneMebibyteEndsTheProcess) {
  std::string input = std::string((1 << 20) + 1, 'x') + "\n" + command("preview", token(code()), "late") + "\n";
  cvtest::ProcessOptions o;
  o.args = {"desktop", "-config", configPath, "-server", sim.url()};
  o.stdinMode = cvtest::StdinMode::File;
  o.stdinPath = dir.write("input", input);
  auto r = cvtest::run(cvtest::gatewayBinary(), o);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, kConfiguredNone + "\n" + statusEvent("stopped", kNotConnected) + "\n");
}

}  // namespace
