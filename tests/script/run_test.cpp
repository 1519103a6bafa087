#include "script/run.h"

#include "base/json.h"
#include "base/modes.h"
#include "script/execute.h"
#include "script/script_fixture.h"
#include "script/script_processes.h"
#include "support/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <climits>
#include <fcntl.h>
#include <future>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {
namespace {

using cvtest::ScopedEnv;
using namespace std::chrono_literals;

// Leaves the other fields at their defaults, since the table varies nothing else about the engine.
scriptEngine engineWithCheck(bool check) {
  scriptEngine e;
  e.cscriptCheck = check;
  return e;
}

// Several rows set more than one condition to show which wins. A read error hides the time limit,
// so TimedOut stays false; the time limit replaces exit status 5 with -1. A host report turns exit
// 0 into 1 but leaves 5 alone, and it counts just for an engine with the check.
TEST(ScriptResult, RulesApplyInOrder) {
  // The folder has a parenthesis too. A report is the file name directly followed by "(", so
  // neither "x(1)/" nor the name with a "(1)" further along may count as one.
  const std::string path = "/tmp/x(1)/cv-script-123.vbs";
  const std::string hostReport = "cv-script-123.vbs(3, 1) Microsoft VBScript runtime error";
  struct Case {
    const char* name;
    scriptRunOutcome o;
    bool check;
    int64_t exitCode;
    std::string error;
    bool timedOut;
  } cases[] = {
      {"unreadable output wins over the time limit",
       {Error::make("boom"), true, true, 3, {}, "out"}, true, -1, "failed to read script output: boom", false},
      {"time limit wins over the exit status", {{}, true, true, 5, {}, "out"}, true, -1, "timed out", true},
      {"a non-zero exit keeps its code, also with a host report",
       {{}, false, true, 5, {}, hostReport}, true, 5, "", false},
      {"ended by a signal", {{}, false, true, -1, {}, ""}, true, -1, "", false},
      {"could not start", {{}, false, false, -1, Error::make("fork/exec x: denied"), ""}, true, -1,
       "fork/exec x: denied", false},
      {"exit 0 with the host's report", {{}, false, true, 0, {}, "x\n" + hostReport}, true, 1, "", false},
      {"exit 0 with the report, engine without the check", {{}, false, true, 0, {}, hostReport}, false, 0, "",
       false},
      {"exit 0, name without parenthesis", {{}, false, true, 0, {}, "cv-script-123.vbs: fine (1)"}, true, 0, "",
       false},
      {"exit 0, only the folder matches", {{}, false, true, 0, {}, "x(1)/"}, true, 0, "", false},
  };
  for (const auto& c : cases) {
    scriptRunResult r = scriptResultOf(c.o, engineWithCheck(c.check), path);
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.TimedOut, c.timedOut) << c.name;
    // The output is handed on unchanged in every row, also when the run failed.
    EXPECT_EQ(r.Output, c.o.output) << c.name;
  }
}

TEST(ScriptResult, ReplyIsJsonInFieldOrderWithTheErrorLeftOutWhenEmpty) {
  runnerReply w;
  // The bytes E2 80 A8 are U+2028, which is escaped along with <, > and &.
  writeScriptResult(w, 200, {0, "<b> & \xE2\x80\xA8", "", false});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(w.body, "{\"exitCode\":0,\"output\":\"\\u003cb\\u003e \\u0026 \\u2028\",\"timedOut\":false}\n");
  // Reuses the same reply: the second call must replace the status and the body, not append to
  // them.
  writeScriptResult(w, 500, {-1, "", "timed out", true});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"exitCode\":-1,\"output\":\"\",\"error\":\"timed out\",\"timedOut\":true}\n");
}

// Runs scripts through the stand-in script host ("vbs" engine).
class ScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR already names this folder, but nothing has created it yet, and a run puts its files
    // there.
    std::filesystem::create_directories(tmp());
    setLogOutput(capture);
  }
  void TearDown() override {
    // The log output is global, so it goes back to the normal sink before the next test.
    setLogOutput(stderrAndRingSink());
    // Both temporary files are gone on every way out.
    EXPECT_TRUE(std::filesystem::is_empty(tmp())) << "left in the temporary folder";
  }
  std::string tmp() const { return dir.path() + "/tmp"; }
  std::string file(const std::string& name) const { return dir.path() + "/" + name; }

  struct Reply {
    int status = 0;
    std::string body;
    json::object result;
  };

  Reply run(const std::string& script, int64_t timeout = 20) {
    json::object req{{"script", script}, {"engine", "vbs"}, {"timeoutSeconds", timeout}};
    runnerRequest r{"POST", toJson(req)};
    runnerReply w;
    // get() blocks until the coroutine is done. The reply and the request live in this frame, so
    // returning earlier would leave the coroutine writing to dead objects. An exception from the
    // coroutine is thrown again here.
    asio::co_spawn(nextExecutor(), handleScriptExecute(w, r), asio::use_future).get();
    return parsed(w);
  }

  // When the body is not a JSON object, `result` stays empty. Looking up a key with [] then gives
  // null, so a comparison fails and prints the body.
  static Reply parsed(const runnerReply& w) {
    Reply reply{w.status, w.body, {}};
    json::value v;
    if (!parseJson(w.body, v) && v.is_object()) reply.result = v.get_object();
    return reply;
  }

  // Must be declared before tmpdir, whose initial value uses its path. Members are destroyed in
  // reverse order, so TMPDIR is restored before the folder goes.
  cvtest::TempDir dir;
  ScopedEnv systemRoot{"SystemRoot", cvtest::scriptHostRoot()};
  ScopedEnv tmpdir{"TMPDIR", dir.path() + "/tmp"};
  std::shared_ptr<cvtest::LogCapture> capture = std::make_shared<cvtest::LogCapture>();
};

TEST_F(ScriptRun, ExitCodesAndTheScriptHostErrorCheck) {
  const std::string report =
      "printf '%s(3, 1) Microsoft VBScript runtime error: boom\\n' \"$(basename \"$1\")\" | iconv -t UTF-16LE; ";
  const std::string reportOutput = R"(cv-script-\w{6}\.vbs\(3, 1\) Microsoft VBScript runtime error: boom\n)";
  struct Case {
    std::string script;
    int64_t exitCode;
    std::string output;  // a pattern
  } cases[] = {
      {cvtest::printUTF16("hi") + "; exit 0", 0, "hi"},
      {"exit 5", 5, ""},
      {"kill -9 $$", -1, ""},  // ended by a signal
      {report + "exit 0", 1, reportOutput},
      {report + "exit 5", 5, reportOutput},
      {cvtest::printUTF16("cv-script-(1)") + "; exit 0", 0, R"(cv-script-\(1\))"},
  };
  for (const auto& c : cases) {
    Reply r = run(c.script);
    EXPECT_EQ(r.status, 200) << c.script;
    EXPECT_EQ(r.result["exitCode"], c.exitCode) << r.body;
    EXPECT_FALSE(r.result.contains("error")) << r.body;
    EXPECT_EQ(r.result["timedOut"], false);
    EXPECT_TRUE(std::regex_match(std::string(r.result["output"].as_string()), std::regex(c.output))) << r.body;
  }
  EXPECT_NE(capture->text().find("Script run: vbs\n"), std::string::npos);
  EXPECT_NE(capture->text().find("Script run finished: vbs (exit 1)\n"), std::string::npos);
}

TEST_F(ScriptRun, UTF16OutputKeepsTheMarkAndDropsAnOddLastByte) {
  // In octal, these are the bytes FF FE 68 00 E9 00 21: three whole units and a single "!" that
  // has no second byte.
  Reply r = run("printf '\\377\\376h\\000\\351\\000!'");
  EXPECT_EQ(r.result["output"], "\xEF\xBB\xBFh\xC3\xA9") << r.body;
  EXPECT_EQ(r.result["exitCode"], 0);
}

TEST_F(ScriptRun, TimeLimitKillsTheInterpreterAndTheProcessesItStarted) {
  // Both process numbers are written to files because the reply cannot carry them. The final wait
  // keeps the shell alive, so the limit strikes while the shell and its child are both running.
  std::string script = "echo $$ > " + file("self") + "; sleep 1000 & echo $! > " + file("child") + "; " +
                       cvtest::printUTF16("before") + "; wait";
  auto started = std::chrono::steady_clock::now();
  Reply r = run(script, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // What was written before the limit is still returned.
  EXPECT_EQ(r.body, "{\"exitCode\":-1,\"output\":\"before\",\"error\":\"timed out\",\"timedOut\":true}\n");
  // waitForLine gives "" when no line arrives in time; std::stoi then throws and the test fails.
  int self = std::stoi(cvtest::waitForLine(file("self")));
  int child = std::stoi(cvtest::waitForLine(file("child")));
  EXPECT_TRUE(cvtest::waitGone(self)) << self;
  EXPECT_TRUE(cvtest::waitGone(child)) << child;
  EXPECT_NE(capture->text().find("Script run finished: vbs (exit -1)\n"), std::string::npos);
}

// The time-limit kill does not wait for the threads that read and write
// files: here both are held up until the script has ended.
TEST_F(ScriptRun, TheTimeLimitKillsWhileFileWorkIsHeldUp) {
  std::string script = "echo $$ > " + file("self") + "; sleep 1000";
  auto reply = std::async(std::launch::async, [&] { return run(script, 2); });
  int self = std::stoi(cvtest::waitForLine(file("self")));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> held;
  for (int i = 0; i < 8; i++) {
    held.push_back(asio::co_spawn(nextExecutor(), runOffIoThread([released] { released.wait(); }), asio::use_future));
  }
  bool gone = cvtest::waitGone(self, 20s);
  release.set_value();
  for (auto& h : held) h.get();
  EXPECT_TRUE(gone) << "the time limit did not end the script while file work waited";
  EXPECT_EQ(reply.get().result["timedOut"], true);
}

// The sleeping process inherits the script's output pipe and keeps it open, so a run that read to
// the end of the pipe would hang for 30 seconds. It would return after the sleep had ended, and
// processGone would then be true.
TEST_F(ScriptRun, ABackgroundProcessOfAFinishedScriptIsNeitherAwaitedNorKilled) {
  Reply r = run("sleep 30 & echo $! > " + file("child") + "; exit 0");
  EXPECT_EQ(r.result["exitCode"], 0) << r.body;
  int child = std::stoi(cvtest::waitForLine(file("child")));
  EXPECT_FALSE(cvtest::processGone(child));
  ::kill(child, SIGKILL);
}

TEST_F(ScriptRun, AHugeTimeLimitDoesNotEndTheRunEarly) {
  // INT64_MAX seconds do not fit into a 64-bit count of nanoseconds, so a plain conversion would
  // overflow and could put the deadline in the past. The short sleep gives such a timer time to
  // fire; exit code 7 shows that it did not.
  for (int64_t timeout : {INT64_MAX, int64_t{-1}}) {
    Reply r = run("sleep 0.2; exit 7", timeout);
    EXPECT_EQ(r.body, "{\"exitCode\":7,\"output\":\"\",\"timedOut\":false}\n") << timeout;
  }
}

TEST_F(ScriptRun, TheInterpreterGetsNullInputPrivateFilesAndNoOtherDescriptors) {
  // Such a descriptor is inherited across exec unless the gateway closes it, which the "leaked" or
  // "closed" line below reveals.
  int fd = ::open(dir.path().c_str(), O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 3);
  // The braces run in a subshell whose output is the pipe to iconv. $$ still names the main shell
  // there, so /proc/$$ shows the descriptors that the gateway gave the interpreter.
  std::string script = "{ readlink /proc/$$/fd/0; stat -L -c %a /proc/$$/fd/1; readlink /proc/$$/fd/1; "
                       "stat -c %a \"$1\"; echo \"$1\"; [ -e /proc/$$/fd/" +
                       std::to_string(fd) + " ] && echo leaked || echo closed; } | iconv -t UTF-16LE";
  Reply r = run(script);
  ::close(fd);
  std::string t = tmp();
  // Output goes through a pipe, which the gateway copies into its private
  // "cv-script-out-*" file.
  std::regex expected("/dev/null\n600\npipe:\\[\\d+\\]\n600\n" + t + "/cv-script-\\w{6}\\.vbs\nclosed\n");
  EXPECT_TRUE(std::regex_match(std::string(r.result["output"].as_string()), expected)) << r.body;
}

// The script's environment is the gateway's own, no more and no less (the
// shell that runs the script sets PWD itself).
TEST_F(ScriptRun, TheInterpreterGetsTheGatewaysEnvironment) {
  ScopedEnv extra("CV_TEST_VALUE", "a b=c\td");
  auto entries = [](std::string_view block) {
    std::set<std::string> out;
    for (size_t at = 0; at < block.size();) {
      size_t end = std::min(block.find('\0', at), block.size());
      std::string entry(block.substr(at, end - at));
      if (!entry.empty() && entry.rfind("PWD=", 0) != 0) out.insert(entry);
      at = end + 1;
    }
    return out;
  };
  std::string own;
  for (char** e = environ; *e; ++e) own += std::string(*e) + '\0';
  Reply r = run("iconv -f UTF-8 -t UTF-16LE < /proc/$$/environ");
  EXPECT_EQ(entries(std::string(r.result["output"].as_string())), entries(own)) << r.body;
}

// Outside desktop mode a script runs in the gateway's own current folder; in desktop mode HOME
// decides. This fixture does not reset desktopMode, so the test has to do it.
TEST_F(ScriptRun, InDesktopModeScriptsRunInTheHomeFolder) {
  std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(run("pwd | iconv -t UTF-16LE").result["output"], (here + "\n").c_str());
  ScopedEnv home("HOME", dir.path());
  desktopMode = true;
  Reply r = run("pwd | iconv -t UTF-16LE");
  desktopMode = false;
  EXPECT_EQ(r.result["output"], (dir.path() + "\n").c_str()) << r.body;
}

TEST_F(ScriptRun, AScriptHostThatCannotBeStartedIsReportedInTheResult) {
  cvtest::TempDir root;
  std::filesystem::create_directories(root.path() + "/System32");
  // The file exists, so the lookup accepts it. Without any execute bit the start fails, even for
  // root. The request itself was handled, hence status 200 with the failure in the result.
  std::string host = root.write("System32/cscript.exe", "#!/bin/sh\n");
  ::chmod(host.c_str(), 0644);
  ScopedEnv env("SystemRoot", root.path());
  Reply r = run("exit 0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.result["exitCode"], -1);
  EXPECT_EQ(r.result["error"], ("fork/exec " + host + ": Permission denied").c_str()) << r.body;
}

TEST_F(ScriptRun, OutputThatCannotBeCapturedStartsNoProcess) {
  // The script file is kept in TMPDIR as well, so going through run() would fail at that file
  // before any output is captured. Calling runScriptCommand directly reaches the step under test.
  // s.vbs need not exist, as nothing gets to open it.
  ScopedEnv env("TMPDIR", dir.path() + "/missing");
  scriptEngine engine = availableScriptEngines().at("vbs");
  runnerRequest r{"POST", ""};
  runnerReply w;
  std::string host = cvtest::scriptHostRoot() + "/System32/cscript.exe";
  asio::co_spawn(nextExecutor(),
                 runScriptCommand(w, r, 5, "vbs", engine, file("s.vbs"), host, {"//Nologo", "//U", file("s.vbs")}),
                 asio::use_future)
      .get();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"exitCode\":-1,\"output\":\"\",\"error\":\"failed to capture script output: open " + dir.path() +
                        "/missing/cv-script-out-*: No such file or directory\",\"timedOut\":false}\n");
  // The start line is missing from the log, which shows that the run ended before a process was
  // started.
  EXPECT_EQ(capture->text().find("Script run:"), std::string::npos);
}

}  // namespace
}  // namespace cv
