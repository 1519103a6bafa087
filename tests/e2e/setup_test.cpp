// The setup server of the real binary over HTTP: the Host table, the tokens,
// the checks before every route, the routes of the API and the console run
// mode. A stand-in xdg-open first on the PATH records what it was given.
#include "cloudsim/cloudsim.h"
#include "config/config.h"
#include "service/token.h"
#include "support/eventually.h"
#include "support/gateway_run.h"
#include "support/setup_client.h"
#include "support/targets.h"

#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using cvtest::readFile;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

using cvtest::HttpAnswer;
using cvtest::httpRequest;

constexpr const char* kEnterHint = "Press Enter to print a new address and open the page again.";

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sim.start());
    fs::create_directories(dir.path() + "/bin");
    dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + dir.path() + "/opened\n");
    ::chmod((dir.path() + "/bin/xdg-open").c_str(), 0755);
  }

  // Starts `args` (setup, or a plain run) and waits for the launch address.
  void start(std::vector<std::string> args, cvtest::StdinMode stdinMode = cvtest::StdinMode::Null) {
    cvtest::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"PATH", dir.path() + "/bin:/usr/bin:/bin"}, {"TMPDIR", dir.path()}};
    o.stdinMode = stdinMode;
    o.newSession = stdinMode == cvtest::StdinMode::Terminal;
    gw = std::make_unique<cvtest::Process>(cvtest::gatewayBinary(), o);
    client = std::make_unique<cvtest::SetupClient>(*gw);
  }
  void startSetup() {
    start({"setup", "-config", configPath});
    client = std::make_unique<cvtest::SetupClient>(*gw);
    ASSERT_TRUE(client->open()) << gw->err();
    port = client->port();
    session = client->session;
  }
  std::vector<std::string> launches() { return client->launches(); }
  bool waitForLaunch(size_t n) { return client->waitForLaunch(n); }
  std::string exchange(const std::string& url) { return client->exchange(url); }
  HttpAnswer api(const std::string& method, const std::string& path, const std::string& body = "") {
    return client->api(method, path, body);
  }
  json::object state() { return json::parse(api("GET", "/api/state").body).as_object(); }

  cvtest::TempDir dir;
  // Built from `dir`, which therefore has to be declared above it.
  std::string configPath = dir.path() + "/config.yaml";
  cvsim::CloudSim sim;
  std::unique_ptr<cvtest::Process> gw;
  std::unique_ptr<cvtest::SetupClient> client;
  int port = 0;
  std::string session;
};

TEST_F(Setup, EveryAnswerCarriesTheSecurityHeadersAndOnlyItsOwnHostIsServed) {
  startSetup();
  const std::string p = std::to_string(port);
  struct Case {
    std::string method, path, host;
    int status;
  } cases[] = {
      {"GET", "/", "127.0.0.1:" + p, 200},     {"GET", "/?t=used", "localhost:" + p, 200},
      {"GET", "/", "LOCALHOST:" + p, 403},     {"GET", "/", "127.0.0.1", 403},
      {"GET", "/", "[::1]:" + p, 403},         {"GET", "/", "evil.example:" + p, 403},
      {"POST", "/", "127.0.0.1:" + p, 403},    {"GET", "/favicon.ico", "127.0.0.1:" + p, 403},
      {"GET", "/api/state", "127.0.0.1:" + p, 403}, {"GET", "/", "localhost:8080", 403},  // forwarded elsewhere
  };
  for (const auto& c : cases) {
    HttpAnswer a = httpRequest(port, c.method, c.path, {"Host: " + c.host});
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.host;
    for (const char* h : {"Cache-Control: no-store", "X-Frame-Options: DENY", "Referrer-Policy: no-referrer",
                          "X-Content-Type-Options: nosniff"}) {
      EXPECT_TRUE(a.has(h)) << h << "\n" << a.head;
    }
    if (c.status == 200) {
      EXPECT_TRUE(a.has("Content-Type: text/html; charset=utf-8"));
      EXPECT_TRUE(a.has("Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src "
                        "'unsafe-inline'; connect-src 'self'; img-src data:"));
      EXPECT_EQ(a.body.rfind("<!DOCTYPE html>", 0), 0u);
    } else {
      EXPECT_FALSE(a.has("Content-Security-Policy"));
      EXPECT_TRUE(a.has("Content-Type: text/plain; charset=utf-8"));
      const bool ownHost = c.host == "127.0.0.1:" + p || c.host == "localhost:" + p;
      EXPECT_EQ(a.body, ownHost ? "forbidden\n"
                                : "forbidden\nThe setup page answers only requests for 127.0.0.1:" + p +
                                      " or localhost:" + p + ", and this one named \"" + c.host +
                                      "\".\nTo open it from another computer through SSH, forward the same port: "
                                      "ssh -L " + p + ":127.0.0.1:" + p + " user@server\n")
          << c.host;
    }
  }
}

TEST_F(Setup, TheLaunchTokenWorksOnceAndNeverReachesACommandLine) {
  // start() is used here because startSetup() would already use up the launch token.
  start({"setup", "-config", configPath});
  ASSERT_TRUE(waitForLaunch(1));
  const std::string url = launches()[0];
  // The browser command is a process of its own and may write its record after the address has
  // appeared in the output.
  ASSERT_TRUE(cvtest::eventually([&] { return fs::exists(dir.path() + "/opened"); }, 5s));
  const std::string opened = readFile(dir.path() + "/opened");
  // Other users can read the command line of a process, so xdg-open is given a file and not the
  // address with the token.
  EXPECT_EQ(opened.find(cvtest::launchTokenOf(url)), std::string::npos) << opened;
  ASSERT_EQ(opened.rfind("file://", 0), 0u) << opened;
  const std::string page = opened.substr(7, opened.size() - 8);
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  // The file contains the launch token, so it and its folder are closed to other users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(page).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(readFile(page).find("url=" + url + "\""), std::string::npos) << readFile(page);

  // A wrong token is refused and does not use up the real one, which still works on the next line.
  EXPECT_EQ(exchange("http://x/?t=" + std::string(32, '0')), "");
  session = exchange(url);
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(exchange(url), "");  // used up
}

TEST_F(Setup, TheApiNeedsTheSessionAndRefusesOtherSitesAndTypes) {
  startSetup();
  std::string almost = session;
  // Changes the last character, whatever it is, so this token has the right length and differs in
  // one place. The cases below also try the full token with one character added.
  almost.back() = almost.back() == '0' ? '1' : '0';
  // The page's own origin. A request that carries it passes, and so does one without an Origin
  // header; another site's origin is refused in spite of the right token.
  const std::string self = "Origin: http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    // With a valid session an unknown path or a wrong method gives 404, while a missing right to
    // ask gives 403. The last case is well-formed JSON of 70,015 bytes and is refused for its
    // size.
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/state", {"X-Setup-Token: " + almost}, "", 403, "forbidden\n"},
      {"GET", "/api/state", {"X-Setup-Token: " + session + "0"}, "", 403, "forbidden\n"},
      {"GET", "/api/session", {"X-Setup-Token: " + session}, "", 404, "not found\n"},
      {"POST", "/api/state", {"X-Setup-Token: " + session}, "", 404, "not found\n"},
      {"DELETE", "/api/draft", {"X-Setup-Token: " + session}, "", 200, "{\"ok\":true}\n"},
      {"DELETE", "/api/draft", {"X-Setup-Token: " + session, self}, "", 200, "{\"ok\":true}\n"},
      {"DELETE", "/api/draft", {"X-Setup-Token: " + session, "Origin: http://evil.example"}, "", 403, "forbidden\n"},
      {"POST", "/api/draft", {"X-Setup-Token: " + session, "Content-Type: text/plain"}, "{}", 403, "forbidden\n"},
      {"POST", "/api/draft", {"X-Setup-Token: " + session, "Content-Type: application/json"}, "[1]", 400,
       "invalid request\n"},
      {"POST", "/api/draft", {"X-Setup-Token: " + session, "Content-Type: application/json"},
       "{\"tunnelId\":\"" + std::string(70000, 'x') + "\"}", 400, "invalid request\n"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = httpRequest(port, c.method, c.path, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
  }
  // None of the refused drafts may have reached the disk.
  EXPECT_FALSE(fs::exists(configPath + ".draft.json"));
}

// Another user of the machine may not use the page, even with the tokens.
TEST_F(Setup, ConnectionsOfOtherUsersAreRefused) {
  startSetup();
  // Plain copies for the function below, which runs in a child process under another user.
  const int p = port;
  const std::string token = session;
  cvtest::ProcessOptions o;
  cvtest::Process nobody(
      [p, token] {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it. Code 2 keeps a failed change of user apart from a wrong answer, which gives 1.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The token is the valid one, so the user behind the connection is all that differs from a
        // request that is served.
        HttpAnswer a = httpRequest(p, "GET", "/api/state", {"X-Setup-Token: " + token});
        ::_exit(a.status == 403 && a.body == "forbidden\n" ? 0 : 1);
      },
      o);
  auto status = nobody.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // The same request from the test's own user still succeeds, so the refusal above was not caused
  // by a broken session.
  EXPECT_EQ(api("GET", "/api/state").status, 200);
}

// Connections that another user opens and leaves idle are answered and
// closed at once: they never wait to be read, nor take the owner's places.
TEST_F(Setup, IdleConnectionsOfOtherUsersDoNotStallThePage) {
  constexpr int kIdle = 200;
  startSetup();
  const int p = port;
  cvtest::Process nobody(
      [p] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::vector<int> idle;
        for (int i = 0; i < kIdle; i++) {
          int fd = cvtest::connectLoopback(p);
          if (fd < 0) ::_exit(3);
          idle.push_back(fd);
        }
        std::printf("holding\n");
        std::fflush(stdout);
        int refused = 0;
        for (int fd : idle) {
          std::string got;
          char buf[4096];
          for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
          refused += got.rfind("HTTP/1.1 403 Forbidden\r\n", 0) == 0 && got.ends_with("\r\n\r\nforbidden\n");
        }
        std::printf("refused %d\n", refused);
        std::fflush(stdout);
        ::pause();  // the connections stay open on this side
      },
      {});
  ASSERT_TRUE(nobody.waitForOutput([](const std::string& out, const std::string&) { return !out.empty(); }, 30s));
  ASSERT_EQ(nobody.out(), "holding\n");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api("GET", "/api/state").status, 200);
  // A refused connection that was read for the header's time limit (10 s)
  // would hold the owner's request back at least that long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(nobody.waitForOutput(
      [](const std::string& out, const std::string&) { return out.find("refused") != std::string::npos; }, 30s));
  EXPECT_EQ(nobody.out(), "holding\nrefused " + std::to_string(kIdle) + "\n");
}

TEST_F(Setup, StateDraftTestsAndSaveStartTheGateway) {
  auto echo = cvtest::echoServer();
  startSetup();
  json::object s = state();
  std::vector<std::string> keys;
  for (const auto& kv : s) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"apiKeyHint", "config", "configPath", "connect", "defaultServerUrl",
                                            "defaultTunnelId", "draft", "issues", "loadError", "logs", "restart",
                                            "scriptRunnerSupported", "service", "serviceInstall", "status"}));
  EXPECT_TRUE(s.at("config").is_null());
  EXPECT_EQ(s.at("configPath").as_string(), configPath);
  EXPECT_EQ(json::serialize(s.at("connect")),
            R"({"phase":"","message":"","tunnelId":"","targets":null,"scriptRunner":false})");
  EXPECT_EQ(json::serialize(s.at("restart")),
            R"({"doubleClick":false,"setup":true,"program":")" + fs::canonical(cvtest::gatewayBinary()).string() +
                R"(","command":")" + std::string(cvtest::gatewayBinary()) + " setup -config " + configPath + "\"}");
  EXPECT_EQ(s.at("status").at("state").as_string(), "stopped");

  const std::string draft =
      R"({"tunnelId":"site-a","custom":true,"serverUrl":"x","targets":[{"name":"db","address":"h:1"}],"enableScriptRunner":false})";
  EXPECT_EQ(api("POST", "/api/draft", draft).body, "{\"ok\":true}\n");
  EXPECT_EQ(readFile(configPath + ".draft.json"), draft);
  EXPECT_EQ(json::serialize(state().at("draft")), draft);

  EXPECT_EQ(api("POST", "/api/check-target", R"({"address":" )" + echo->addr() + R"( ","tls":false})").body.rfind(
                R"({"message":"Reachable over TCP in )", 0),
            0u);
  EXPECT_EQ(api("POST", "/api/test-server", R"({"serverUrl":")" + sim.url() + R"(","apiKey":" "})").body,
            "{\"message\":\"Enter the API key first.\",\"ok\":false}\n");

  const std::string form = R"({"tunnelId":"site-a","serverUrl":")" + sim.url() +
                           R"(","apiKey":"demo-key","targets":[{"name":" db ","address":")" + echo->addr() +
                           R"("},{"name":"","address":" "}],"enableScriptRunner":false})";
  EXPECT_EQ(api("POST", "/api/save", form).body, R"({"configPath":")" + configPath + R"(","ok":true})" "\n");
  const cv::Config saved{"site-a", sim.url(), "demo-key", {{"db", echo->addr()}}, false};
  EXPECT_EQ(readFile(configPath), cv::configFileText(saved));
  struct stat st {};
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(configPath + ".draft.json"));
  ASSERT_TRUE(sim.waitForRegister(10s));
  EXPECT_TRUE(cvtest::eventually([&] { return state().at("status").at("state").as_string() == "connected"; }, 10s));

  // The stored key serves the server test and a save without a key.
  EXPECT_EQ(api("POST", "/api/test-server", R"({"serverUrl":")" + sim.url() + R"(","apiKey":""})").body,
            R"({"message":"Connected to 127.0.0.1:)" + std::to_string(sim.port()) +
                R"( and the API key was accepted.","ok":true,"serverUrl":")" + sim.url() + "\"}\n");
  s = state();
  EXPECT_EQ(s.at("apiKeyHint").as_string(), "set");
  EXPECT_EQ(json::serialize(s.at("config")), R"({"tunnelId":"site-a","serverUrl":")" + sim.url() +
                                                 R"(","apiKey":"","targets":[{"name":"db","address":")" +
                                                 echo->addr() + R"("}],"enableScriptRunner":false})");
}

// FIFOs where the configuration and the draft belong are refused at once,
// however often the page asks; then a form whose tunnel ID and key cannot go
// into a header gets their issues.
TEST_F(Setup, FifosAreRefusedAtOnceAndUnfitValuesAreIssues) {
  const std::string draftPath = configPath + ".draft.json";
  ASSERT_EQ(::mkfifo(configPath.c_str(), 0600), 0);  // an open that waited for a writer would never end
  ASSERT_EQ(::mkfifo(draftPath.c_str(), 0600), 0);
  startSetup();
  for (int i = 0; i < 4; ++i) {
    json::object s = state();
    EXPECT_EQ(s.at("loadError").as_string(), "cannot read " + configPath + ": not a regular file");
    EXPECT_TRUE(s.at("draft").is_null());
  }
  EXPECT_EQ(api("DELETE", "/api/draft").body, "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(draftPath));

  const std::string form = R"({"tunnelId":"site\u0000a","serverUrl":")" + sim.url() + R"(","apiKey":")" +
                           std::string(5000, 'k') + R"(","targets":[{"name":"db","address":"h:1"}]})";
  EXPECT_EQ(api("POST", "/api/save", form).body,
            R"({"issues":[{"field":"tunnel_id","message":"must not contain control characters such as tabs."},)"
            R"({"field":"api_key","message":"must be at most 4096 bytes long. Copy the API key from corvellan )"
            R"(again."}],"ok":false})" "\n");
  EXPECT_EQ(fs::status(configPath).type(), fs::file_type::fifo);  // nothing saved
}

// A terminal on standard input: the page opens when the configuration is
// missing, and every Enter opens it again with a new address.
TEST_F(Setup, ConsoleRunOpensThePageAndEnterOpensItAgain) {
  start({"-config", configPath}, cvtest::StdinMode::Terminal);
  ASSERT_TRUE(waitForLaunch(1)) << gw->err();
  // The line after the address may follow it a moment later.
  EXPECT_TRUE(gw->waitForStderr("Keep this program running and its window open")) << gw->err();
  const std::string log = cvtest::stripTimestamps(gw->err());
  EXPECT_NE(log.find("No configuration found at " + configPath + "."), std::string::npos) << log;
  EXPECT_NE(log.find("Opening the setup page in your browser...\nIf no browser opens"), std::string::npos) << log;
  EXPECT_NE(log.find(launches()[0] + "\n" + kEnterHint + "\nKeep this program running and its window open"),
            std::string::npos)
      << log;
  gw->writeStdin("\n");
  ASSERT_TRUE(waitForLaunch(2)) << gw->err();
  auto urls = launches();
  EXPECT_NE(urls[0], urls[1]);
  EXPECT_TRUE(cvtest::eventually(
      [&] { return std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(dir.path() + "/opened")),
                              std::istreambuf_iterator<char>(), '\n') == 2; },
      5s));
  EXPECT_EQ(exchange(urls[0]), exchange(urls[1]));
}

// The setup command says that Enter gives a new address only when it reads
// Enter from a terminal.
TEST_F(Setup, TheSetupCommandOnATerminalSaysThatEnterPrintsANewAddress) {
  for (auto mode : {cvtest::StdinMode::Terminal, cvtest::StdinMode::Null}) {
    const bool terminal = mode == cvtest::StdinMode::Terminal;
    start({"setup", "-config", configPath}, mode);
    ASSERT_TRUE(waitForLaunch(1)) << gw->err();
    EXPECT_TRUE(gw->waitForStderr("Keep this program running and its window open")) << gw->err();
    const std::string log = cvtest::stripTimestamps(gw->err());
    EXPECT_EQ(log.find(kEnterHint) != std::string::npos, terminal) << log;
    if (terminal) {
      EXPECT_NE(log.find(launches()[0] + "\n" + kEnterHint + "\nKeep this program running"), std::string::npos)
          << log;
      gw->writeStdin("\n");
      ASSERT_TRUE(waitForLaunch(2)) << gw->err();
    }
    gw.reset();
  }
}

// With a usable configuration the console run connects at once, opens no
// browser, and Enter opens the page.
TEST_F(Setup, ConsoleRunWithAConfigurationRunsTheGatewayBesideThePage) {
  auto echo = cvtest::echoServer();
  cv::Config cfg{"site-a", sim.url(), "demo-key", {{"db", echo->addr()}}, false};
  // saveConfig returns an error, so false means that the file was written. It has to be there
  // before the program starts.
  ASSERT_FALSE(cv::saveConfig(configPath, cfg));
  start({"-config", configPath}, cvtest::StdinMode::Terminal);
  ASSERT_TRUE(sim.waitForRegister(10s)) << gw->err();
  // Waiting for this prompt comes first, because the two checks below look for something that did
  // not happen and would pass trivially before the program had got this far.
  ASSERT_TRUE(gw->waitForStderr("Press Enter to open the settings and status page.\n"));
  EXPECT_TRUE(launches().empty());
  EXPECT_FALSE(fs::exists(dir.path() + "/opened"));
  gw->writeStdin("\n");
  ASSERT_TRUE(waitForLaunch(1)) << gw->err();
  EXPECT_EQ(exchange(launches()[0]).size(), 32u);
}

// A connection that sends no request is closed, so idle or stuck clients
// cannot hold the program's descriptors.
TEST_F(Setup, AConnectionWithoutARequestIsClosed) {
  startSetup();
  int fd = cvtest::connectLoopback(port);
  ASSERT_GE(fd, 0);
  // The receive timeout of 25 seconds keeps the test from hanging if the server does not close.
  // recv would then return -1 and not the 0 of a closed connection.
  timeval limit{25, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char c;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // the server's end of the connection
  // The bound is below the socket's own timeout, so a close that comes late fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ::close(fd);
}

// Connecting with a code from a page run by an ordinary user: the elevated
// step goes through a stand-in pkexec. A dismissed prompt, pkexec's own
// refusal, and an installation that fails each end in "failed" with their
// text, the hand-over folder gone and the previous gateway running again.
class SetupAsUser : public Setup {
 protected:
  void SetUp() override {
    Setup::SetUp();
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir.path() + "/bin").c_str(), 0755);
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(cvtest::gatewayBinary(), program);
    program = fs::canonical(program).string();
  }
  // `pkexec` is the stand-in's script; none when empty.
  void startAsNobody(const std::string& pkexec) {
    fs::remove(dir.path() + "/bin/pkexec");
    if (!pkexec.empty()) {
      dir.write("bin/pkexec", "#!/bin/sh\n" + pkexec + "\n");
      ::chmod((dir.path() + "/bin/pkexec").c_str(), 0755);
    }
    cvtest::ProcessOptions o;
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", program, "setup", "-config", home + "/config.yaml"};
    o.env = {{"PATH", dir.path() + "/bin:/usr/bin:/bin"}, {"TMPDIR", home}, {"HOME", home}};
    gw = std::make_unique<cvtest::Process>("/usr/bin/setpriv", o);
    client = std::make_unique<cvtest::SetupClient>(*gw);
    ASSERT_TRUE(client->open()) << gw->err();
    port = client->port();
    session = client->session;
  }
  cv::Config code() { return cv::Config{"site-b", sim.url(), "demo-key", {{"db", echo->addr()}}, false}; }
  size_t registrations() {
    size_t n = 0;
    for (const auto& c : sim.controls()) n += c.registerMessage.empty() ? 0 : 1;
    return n;
  }
  // Saves a configuration of site-a: the page's own gateway connects.
  void connectSiteA() {
    const size_t before = registrations();
    const std::string form = R"({"tunnelId":"site-a","serverUrl":")" + sim.url() +
                             R"(","apiKey":"demo-key","targets":[{"name":"db","address":")" + echo->addr() +
                             R"("}],"enableScriptRunner":false})";
    ASSERT_EQ(api("POST", "/api/save", form).status, 200);
    ASSERT_TRUE(sim.waitForRegister(10s, before + 1));
  }
  // The connect record once the attempt has ended.
  json::value finalConnect() {
    json::value c;
    cvtest::eventually(
        [&] {
          c = state().at("connect");
          auto phase = c.at("phase").as_string();
          return phase != "checking" && phase != "approval" && phase != "installing";
        },
        30s);
    return c;
  }
  // The folders in the temporary folder whose names start with `prefix`.
  size_t foldersOf(const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(home)) n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  }
  bool handOverFolderLeft() { return foldersOf("corvellan-gateway-install-") > 0; }
  // What the page says to run when pkexec cannot ask.
  std::string inTerminal() const {
    return ", so this page cannot ask for administrator rights. Run this in a terminal and paste the code there:\n"
           "sudo '" + program + "' install -";
  }

  std::unique_ptr<cvtest::TcpServer> echo = cvtest::echoServer();
  std::string home = dir.path() + "/home";
  std::string program = dir.path() + "/my tools/corvellan-gateway";  // a path the shell must have quoted
};

TEST_F(SetupAsUser, AFailedElevationReportsWhyAndRestartsThePreviousGateway) {
  struct Case {
    std::string pkexec, message;
  } cases[] = {
      {"exit 126", "The administrator password prompt was cancelled, so nothing was installed."},
      {"echo 'Not authorized.' >&2; exit 127", "Cannot start the installation: pkexec: Not authorized."},
      // Run as this user, the installation itself refuses.
      {"exec \"$@\"", "Not installed: installing a systemd service needs root rights. Run the command again as "
                       "root, for example with sudo"},
      // No desktop session, as over SSH.
      {"echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       "pkexec found no authentication agent to ask for the password (there is none without a desktop session, for "
       "example over SSH)" + inTerminal()},
      {"", "pkexec is not installed" + inTerminal()},
  };
  for (const auto& c : cases) {
    startAsNobody(c.pkexec);
    connectSiteA();
    const size_t before = registrations();
    EXPECT_EQ(api("POST", "/api/connect", R"({"token":")" + cv::encodeInstallToken(code()) + "\"}").body,
              "{\"ok\":true}\n");
    json::value end = finalConnect();
    EXPECT_EQ(end.at("phase").as_string(), "failed") << c.pkexec;
    EXPECT_EQ(end.at("message").as_string(), c.message) << c.pkexec;
    EXPECT_EQ(end.at("tunnelId").as_string(), "site-b");
    EXPECT_FALSE(handOverFolderLeft()) << c.pkexec;
    // The page's own gateway runs again with the saved configuration.
    auto again = sim.waitForRegister(10s, before + 1);
    ASSERT_TRUE(again) << c.pkexec;
    EXPECT_NE(again->find("\"tunnelId\":\"site-a\""), std::string::npos);
    gw.reset();
  }
}

// The forwarding page's folder lasts as long as the program: a stop request
// and the end after an installation both remove it.
TEST_F(SetupAsUser, TheForwardingPageFolderGoesWhenTheProgramEnds) {
  for (bool installs : {false, true}) {
    SCOPED_TRACE(installs ? "installed" : "stopped");
    // The stand-in takes the token and reports success without a word.
    startAsNobody("/bin/rm \"$4\"");
    ASSERT_EQ(foldersOf("corvellan-gateway-setup-"), 1u);
    if (installs) {
      EXPECT_EQ(api("POST", "/api/connect", R"({"token":")" + cv::encodeInstallToken(code()) + "\"}").body,
                "{\"ok\":true}\n");
      EXPECT_EQ(finalConnect().at("phase").as_string(), "started");
    } else {
      gw->kill(SIGTERM);
    }
    auto status = gw->wait(30s);
    ASSERT_TRUE(status) << gw->err();
    EXPECT_EQ(status->code, 0) << gw->err();
    EXPECT_EQ(foldersOf("corvellan-gateway-setup-"), 0u) << gw->err();
    gw.reset();
  }
}

}  // namespace
