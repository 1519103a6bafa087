// The script runner through the real binary: the simulator opens tunnels to
// "runner" and speaks HTTP on them; a stand-in script host runs the scripts.
#include "base/text.h"
#include "cloudsim/cloudsim.h"
#include "script/script_fixture.h"
#include "support/eventually.h"
#include "support/gateway_run.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cvtest::GatewayConfig;
using cvtest::GatewayProcess;

// Content-Length comes from the body's size in bytes, not characters, so a body with multibyte
// UTF-8 is still framed correctly and the next request on the same tunnel starts exactly where
// this one ends. An empty body gives "Content-Length: 0".
std::string request(const std::string& method, const std::string& body) {
  return method + " /execute HTTP/1.1\r\nHost: runner\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `script` goes into the JSON string unchanged, so a caller has to escape quotes and backslashes
// for JSON itself, on top of the escaping for C++ and the shell.
std::string scriptRequest(const std::string& script, int timeoutSeconds = 20) {
  return request("POST", "{\"script\":\"" + script + "\",\"engine\":\"vbs\",\"timeoutSeconds\":" +
                             std::to_string(timeoutSeconds) + "}");
}

// Whether `pid` runs (a zombie, ended but not yet collected, does not).
bool running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // No stat file means that the process has ended and was already collected by its parent.
  if (!std::getline(in, stat)) return false;
  // The second field is the command name in parentheses, which may itself contain spaces or a ')',
  // so the last ')' marks its end. The state letter stands two characters further: in "12 (sleep)
  // S 1" the ')' is at 9 and the 'S' at 11.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The test is not the parent of these processes and cannot wait for them, so it polls /proc every
// 20 ms instead.
bool endsWithin(int pid, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the limit, so that a process which ended during the final sleep still
  // counts.
  return !running(pid);
}

// The process ids a script wrote into `path`, one per line, once there.
std::vector<int> waitForPids(const std::string& path, size_t count) {
  // 500 tries 20 ms apart give the script about 10 seconds. The file is opened anew on each try,
  // which reads it from the start and also covers a file that does not exist yet.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    // A script may write its ids in several steps, so a list shorter than `count` is thrown away
    // and read again.
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(20ms);
  }
  // On a timeout the result is empty, even if some ids were there, so callers check the size
  // before they index it.
  return {};
}

// Reads one HTTP response (headers and a body of Content-Length bytes).
std::string readResponse(cvsim::Peer& peer, std::string& pending, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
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

// Ways a script's process can detach: leave the process group and the
// session, lose its parent, drop the whole environment. Each writes its own
// process id into `pids`.
std::string detachingProcesses(const std::string& pids) {
  return "setsid sleep 300 & echo $! >> " + pids + "; (env -i setsid sh -c 'echo $$ >> " + pids +
         "; exec sleep 314' &); (nohup sleep 315 >/dev/null 2>&1 & echo $! >> " + pids + "); ";
}
constexpr size_t kDetaching = 3;

class RunnerTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sim.start());
    // The folder is made before the gateway starts, because it becomes the gateway's TMPDIR. The
    // runner's files land in it, so the tests can tell from an empty folder that they were
    // removed.
    std::filesystem::create_directories(tmp());
    GatewayConfig c;
    c.serverUrl = sim.url();
    c.scriptRunner = true;
    gw = std::make_unique<GatewayProcess>(dir, c, std::vector<std::string>{},
                                          std::vector<std::pair<std::string, std::string>>{
                                              {"SystemRoot", cvtest::scriptHostRoot()}, {"TMPDIR", tmp()}});
    auto reg = sim.waitForRegister(10s);
    ASSERT_TRUE(reg) << gw->log();
    // The configuration names no targets, so "runner" has to be the whole list that the gateway
    // registers.
    ASSERT_NE(reg->find(R"("targets":[{"name":"runner"}])"), std::string::npos) << *reg;
  }
  std::string tmp() const { return dir.path() + "/tmp"; }

  // Runs, on a tunnel of its own, a script that starts detaching processes
  // and then sleeps; the process ids of its shell and of those processes.
  std::vector<int> startDetachingScript() {
    running_ = sim.waitForData(sim.openTunnel("runner", false), 10s);
    if (!running_) return {};
    const std::string pids = dir.path() + "/pids";
    running_.sendBinary(scriptRequest("echo $$ > " + pids + "; " + detachingProcesses(pids) + "sleep 300", 60));
    return waitForPids(pids, 1 + kDetaching);
  }

  cvtest::TempDir dir;
  cvsim::CloudSim sim;
  std::unique_ptr<GatewayProcess> gw;

 private:
  cvsim::Peer running_;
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
  // Shared by all the exchanges, so bytes that arrive early are kept for the next response.
  std::string pending;
  // Both totals count whole messages, headers included, because the gateway's closing log line is
  // compared with them to the byte.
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
  // Two runs for three requests: the GET is refused before a script starts.
  EXPECT_EQ(gw->count("Script run finished: vbs"), 2);
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

TEST_F(RunnerTunnel, TwoTunnelsRunScriptsAtOnce) {
  // Each script waits for the other one's mark: both finish only when they
  // run at the same time.
  auto script = [&](const std::string& mine, const std::string& theirs) {
    // If the runs were queued, the first script would loop until its 20-second limit and its reply
    // would report a timeout instead of the letter.
    return "touch " + dir.path() + "/" + mine + "; while [ ! -e " + dir.path() + "/" + theirs +
           " ]; do sleep 0.05; done; " + cvtest::printUTF16(mine);
  };
  auto a = sim.waitForData(sim.openTunnel("runner", false), 10s);
  auto b = sim.waitForData(sim.openTunnel("runner", false), 10s);
  ASSERT_TRUE(a && b);
  // Both requests are sent before either reply is read. Reading a's reply first would wait for a
  // mark that b's script has not been asked to make.
  a.sendBinary(scriptRequest(script("a", "b")));
  b.sendBinary(scriptRequest(script("b", "a")));
  std::string pa, pb;
  EXPECT_EQ(bodyOf(readResponse(a, pa)), "{\"exitCode\":0,\"output\":\"a\",\"timedOut\":false}\n") << gw->log();
  EXPECT_EQ(bodyOf(readResponse(b, pb)), "{\"exitCode\":0,\"output\":\"b\",\"timedOut\":false}\n") << gw->log();
}


// Whether, within `limit`, no process is left whose command line mentions
// `text` (a folder that the run's files are in).
// How many running processes have `text` in their command line.
int processesMentioning(const std::string& text) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline;
    try {
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // it ended while its command line was read
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    int pid = std::atoi(entry.path().filename().c_str());
    if (pid > 0 && running(pid) && cmdline.find(text) != std::string::npos) count++;
  }
  return count;
}

bool noProcessMentions(const std::string& text, std::chrono::milliseconds limit) {
  return cvtest::eventually([&] { return processesMentioning(text) == 0; }, limit);
}

// Every process a script starts ends when its time limit passes, however it
// left the script's process tree.
TEST_F(RunnerTunnel, ProcessesThatDetachEndAtTheTimeLimit) {
  auto data = sim.waitForData(sim.openTunnel("runner", false), 10s);
  ASSERT_TRUE(data);
  const std::string pids = dir.path() + "/pids";
  data.sendBinary(scriptRequest(detachingProcesses(pids) + "sleep 300", 3));
  std::string pending;
  EXPECT_EQ(bodyOf(readResponse(data, pending)),
            "{\"exitCode\":-1,\"output\":\"\",\"error\":\"timed out\",\"timedOut\":true}\n")
      << gw->log();
  auto escaped = waitForPids(pids, kDetaching);
  ASSERT_EQ(escaped.size(), kDetaching);
  for (int pid : escaped) EXPECT_TRUE(endsWithin(pid, 5s)) << pid << " survived the time limit";
  EXPECT_TRUE(noProcessMentions(tmp(), 10s));  // nor does what watched over the run stay
}

// A stop request (SIGTERM from a service manager) ends running scripts with
// everything they started, and what finished scripts left running; it
// removes their files and ends the program with 0.
TEST_F(RunnerTunnel, StopRequestEndsRunningScriptsAndRemovesTheirFiles) {
  const std::string left = dir.path() + "/left";
  auto finished = sim.waitForData(sim.openTunnel("runner", false), 10s);
  ASSERT_TRUE(finished);
  finished.sendBinary(scriptRequest(detachingProcesses(left) + "exit 0", 60));
  std::string pendingFinished;
  EXPECT_EQ(bodyOf(readResponse(finished, pendingFinished)),
            "{\"exitCode\":0,\"output\":\"\",\"timedOut\":false}\n");
  auto leftRunning = waitForPids(left, kDetaching);
  ASSERT_EQ(leftRunning.size(), kDetaching);
  for (int pid : leftRunning) EXPECT_TRUE(running(pid)) << pid;  // the end of a script does not end them

  auto started = startDetachingScript();
  ASSERT_EQ(started.size(), 1 + kDetaching) << gw->log();
  ASSERT_FALSE(std::filesystem::is_empty(tmp()));  // the script and its output file

  gw->process().kill(SIGTERM);
  auto status = gw->process().wait(15s);
  ASSERT_TRUE(status) << gw->log();
  EXPECT_EQ(status->code, 0) << gw->log();
  for (int pid : started) EXPECT_TRUE(endsWithin(pid, 5s)) << pid;
  for (int pid : leftRunning) EXPECT_TRUE(endsWithin(pid, 5s)) << pid;
  EXPECT_TRUE(noProcessMentions(tmp(), 10s));
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// A gateway that ends without a stop (killed, crashed) leaves nothing of its
// scripts behind either.
TEST_F(RunnerTunnel, AGatewayThatIsKilledLeavesNoScriptProcessBehind) {
  auto started = startDetachingScript();
  ASSERT_EQ(started.size(), 1 + kDetaching) << gw->log();
  gw->process().kill(SIGKILL);
  ASSERT_TRUE(gw->process().wait(15s));
  for (int pid : started) EXPECT_TRUE(endsWithin(pid, 10s)) << pid;
  // Nor whatever watched over the run (its command line names the script file).
  EXPECT_TRUE(noProcessMentions(tmp(), 10s));
}

// Output past 16 MiB is dropped while the script runs, and the reply says so.
TEST_F(RunnerTunnel, OutputBeyondTheLimitIsDroppedWithAMarker) {
  auto data = sim.waitForData(sim.openTunnel("runner", false), 10s);
  ASSERT_TRUE(data);
  // 20 MiB of UTF-16 text, of which 16 MiB (8 Mi characters) are kept.
  const size_t total = 20u << 20, kept = 8u << 20;
  data.sendBinary(scriptRequest("head -c " + std::to_string(total / 2) +
                                    " /dev/zero | tr '\\\\0' a | iconv -f UTF-8 -t UTF-16LE",
                                60));
  std::string pending;
  // 16 MiB of JSON: a checked build on a loaded machine takes its time.
  std::string body = bodyOf(readResponse(data, pending, 90s));
  ASSERT_FALSE(body.empty()) << gw->log();
  const std::string start = "{\"exitCode\":0,\"output\":\"";
  ASSERT_EQ(body.substr(0, start.size()), start) << body.substr(0, 200);
  EXPECT_EQ(body.find_first_not_of('a', start.size()), start.size() + kept);
  EXPECT_EQ(body.substr(start.size() + kept),
            "\\n[output truncated: the script wrote more than 16 MiB; the last " + std::to_string(4u << 20) +
                " bytes were dropped]\\n\",\"timedOut\":false}\n");
}

// The Windows program's script runs under Wine, with the stand-in script
// host that the Windows test run puts into its prefix (tests/fixtures/
// windows-script-host): a script is a batch file for cmd.exe, or print:TEXT.
class WindowsScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cvtest::windowsGateway()) GTEST_SKIP() << "only for the Windows program";
    ASSERT_FALSE(sim.start());
    GatewayConfig c;
    c.serverUrl = sim.url();
    c.scriptRunner = true;
    gw = std::make_unique<GatewayProcess>(dir, c);
    ASSERT_TRUE(sim.waitForRegister(20s)) << gw->log();
  }
  // Sends the script (JSON string content) on a tunnel of its own; the tunnel.
  cvsim::Peer start(const std::string& script, int timeoutSeconds) {
    auto data = sim.waitForData(sim.openTunnel("runner", false), 10s);
    if (data) data.sendBinary(scriptRequest(script, timeoutSeconds));
    return data;
  }
  std::string run(const std::string& script, int timeoutSeconds = 20) {
    auto data = start(script, timeoutSeconds);
    if (!data) return "";
    std::string pending;
    return bodyOf(readResponse(data, pending));
  }
  // A batch script that starts a ping in the background, then pings itself;
  // each ping is told from others by its count, `marker` and `marker` + 1.
  static std::string pingTree(int marker) {
    return "@echo off\\r\\nstart /b ping -n " + std::to_string(marker) + " 127.0.0.1 >nul\\r\\nping -n " +
           std::to_string(marker + 1) + " 127.0.0.1 >nul\\r\\n";
  }
  // What the command line of such a ping holds (Wine writes "ping.exe" or
  // "ping" before it).
  static std::string ping(int marker) { return " -n " + std::to_string(marker) + " 127.0.0.1"; }

  cvtest::TempDir dir;
  cvsim::CloudSim sim;
  std::unique_ptr<GatewayProcess> gw;
};

TEST_F(WindowsScripts, OutputIsDecodedAndTheExitCodeKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"print:h\\u00e9llo \\ud83d\\ude00 <&>",
       "{\"exitCode\":0,\"output\":\"h\xc3\xa9llo \xf0\x9f\x98\x80 \\u003c\\u0026\\u003e\",\"timedOut\":false}\n"},
      // An odd last byte is dropped, a lone surrogate becomes U+FFFD.
      {"raw:00d841004200430", "{\"exitCode\":0,\"output\":\"\xef\xbf\xbd" "AB\",\"timedOut\":false}\n"},
      {"@exit /b 5", "{\"exitCode\":5,\"output\":\"\",\"timedOut\":false}\n"},
  };
  for (const auto& [script, want] : cases) EXPECT_EQ(run(script), want) << script << "\n" << gw->log();
}

TEST_F(WindowsScripts, TheTimeLimitEndsTheWholeProcessTree) {
  const int marker = 3011;
  auto started = std::chrono::steady_clock::now();
  auto data = start(pingTree(marker), 3);
  ASSERT_TRUE(data);
  EXPECT_TRUE(cvtest::eventually([&] { return processesMentioning(ping(marker)) + processesMentioning(ping(marker + 1)) == 2; }, 10s))
      << "the script's processes did not start";
  std::string pending;
  EXPECT_EQ(bodyOf(readResponse(data, pending)),
            "{\"exitCode\":-1,\"output\":\"\",\"error\":\"timed out\",\"timedOut\":true}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(noProcessMentions(ping(marker), 10s));
  EXPECT_TRUE(noProcessMentions(ping(marker + 1), 10s));
}

TEST_F(WindowsScripts, AGatewayThatIsKilledLeavesNoScriptProcessBehind) {
  const int marker = 3021;
  auto data = start(pingTree(marker), 60);
  ASSERT_TRUE(data);
  ASSERT_TRUE(cvtest::eventually([&] { return processesMentioning(ping(marker)) + processesMentioning(ping(marker + 1)) == 2; }, 10s));
  gw->process().kill(SIGKILL);
  ASSERT_TRUE(gw->process().wait(15s));
  EXPECT_TRUE(noProcessMentions(ping(marker), 10s));
  EXPECT_TRUE(noProcessMentions(ping(marker + 1), 10s));
}

}  // namespace
