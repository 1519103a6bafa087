// The connect flow without root rights: the elevated copy's log and the
// phase it decides, starting the copy (through a stand-in pkexec, or
// directly as root), and the attempts that end before any installation.
#include "setup/connect.h"

#include "base/log.h"
#include "cloudsim/cloudsim.h"
#include "script/script_fixture.h"
#include "service/token.h"
#include "support/process.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace cv {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Each case writes its content to a file and compares the lines that come back. In the second case
// "2024/05/06 07:08:09   padded \r\n" becomes "padded", a line of blanks alone is dropped, a line
// without a prefix is kept, and the last line counts even without a line break.
TEST(InstallLogLines, LeaveOutTheDateAndTimeAndEmptyLines) {
  cvtest::TempDir dir;
  struct Case {
    std::string content;
    Lines lines;
  } cases[] = {
      {"2024/05/06 07:08:09 Installing gateway \"a\".\n2024/05/06 07:08:10 Not installed: x\n",
       {"Installing gateway \"a\".", "Not installed: x"}},
      {"2024/05/06 07:08:09   padded \r\n\n \r\n2024/05/06 07:08:09 \n\t- a continued line\nno line break at the end",
       {"padded", "- a continued line", "no line break at the end"}},
      // Only a whole prefix, and only once.
      {"2024/5/06 07:08:09 short month\n2024/05/06 07:08:09x\n2024/05/06 07:08:09 2024/05/06 07:08:09 twice\n",
       {"2024/5/06 07:08:09 short month", "2024/05/06 07:08:09x", "2024/05/06 07:08:09 twice"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installLogLines(dir.write("token.log", c.content)), c.lines) << c.content;
  }
  // A log that does not exist reads like an empty one: no lines and no failure.
  EXPECT_EQ(installLogLines(dir.path() + "/missing.log"), Lines{});
}

// A nonzero exit code means "failed" whatever the lines say: 137 after a "connected" line still
// fails, with the last line as the message, or a general sentence when there are no lines. With
// exit code 0 the phase is "started" until a line begins with a known result, and the last such
// line decides.
TEST(InstallOutcome, FromTheExitCodeAndTheLastResultLine) {
  const std::string connected = "The gateway is connected. corvellan can now use it for connections. Logs: journalctl";
  // Only the text between "yet:" and "Logs:" is expected as the message, here "dial failed".
  const std::string unreachable = "The service runs but cannot connect yet: dial failed Logs: C:\\x";
  struct Case {
    int exitCode;
    Lines lines;
    std::string phase, message;
  } cases[] = {
      {0, {}, "started", ""},
      {0, {"Installed the service.", "The service started, but its first connection result is not available yet."},
       "started", ""},
      {0, {"Warning: The gateway is connected."}, "started", ""},  // only at the start of a line
      {0, {connected}, "connected", ""},
      {0, {unreachable}, "unreachable", "dial failed"},
      {0, {"The service runs but cannot connect yet:  \t no route \t"}, "unreachable", "no route"},
      {0, {connected, unreachable}, "unreachable", "dial failed"},
      {0, {unreachable, connected}, "connected", "dial failed"},  // the message stays
      {1, {"Installing gateway \"a\".", "Not installed: no"}, "failed", "Not installed: no"},
      {1, {}, "failed", "The installation stopped with exit code 1."},
      {137, {connected}, "failed", connected},
  };
  for (const auto& c : cases) {
    InstallOutcome out = installOutcome(c.exitCode, c.lines);
    EXPECT_EQ(out.phase, c.phase) << c.exitCode << " " << ::testing::PrintToString(c.lines);
    EXPECT_EQ(out.message, c.message) << c.exitCode << " " << ::testing::PrintToString(c.lines);
  }
}

// Stand-ins in a folder that is the whole PATH: "pkexec" when a case has
// one, and the program it elevates, which reports how it was started,
// takes the token and then waits (at most 10 s) for `started` to be called.
class ElevatedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin());
    fs::create_directory(dir.path() + "/handover");
    tokenFile = dir.write("handover/token", "cvi1.token");
    program = script("my gateway",  // a name the shell must have quoted
                     "{ echo \"$0 $*\"; /bin/readlink /proc/$$/fd/0; /usr/bin/cut -d' ' -f6 /proc/$$/stat; echo $$; } "
                     "> " + dir.path() + "/report\n"
                     "/bin/rm \"$3\"\n"
                     "i=0; while [ $i -lt 100 ]; do [ -e " + go() + " ] && exit 5; /bin/sleep 0.1; i=$((i+1)); done\n"
                     "exit 9\n");
  }
  std::string bin() const { return dir.path() + "/bin"; }
  std::string go() const { return dir.path() + "/go"; }
  std::string script(const std::string& name, const std::string& body) const {
    std::string path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  cvtest::TempDir dir;
  std::string tokenFile;
  std::string program;
};

TEST_F(ElevatedInstall, RootRunsTheCopyItselfOthersGoThroughPkexec) {
  const std::string refused =
      "echo 'Error executing command as another user: Not authorized' >&2\necho >&2\n"
      "echo 'This incident has been reported.' >&2\nexit 127\n";
  // Where pkexec cannot ask, the command to run in a terminal instead.
  const std::string inTerminal =
      ", so this page cannot ask for administrator rights. Run this in a terminal and paste the code there:\n"
      "sudo '" + program + "' install -";
  struct Case {
    std::string name;
    std::string pkexec;  // its script, or none
    bool asRoot;
    std::string error;  // "" for none
    bool ran;
  } cases[] = {
      {"declined", "exit 126\n", false, errApprovalDeclined().text(), false},
      {"refused", refused, false, "pkexec: Error executing command as another user: Not authorized", false},
      {"refused silently", "exit 127\n", false, "pkexec was not authorised to run it (exit code 127)", false},
      {"no pkexec", "", false, "pkexec is not installed" + inTerminal, false},
      {"no agent", "echo 'Error executing command as another user: No authentication agent found.' >&2\nexit 127\n",
       false,
       "pkexec found no authentication agent to ask for the password (there is none without a desktop session, for "
       "example over SSH)" + inTerminal,
       false},
      {"approved", "exec \"$@\"\n", false, "", true},
      {"root", "exit 126\n", true, "", true},  // pkexec is not asked
      {"root without pkexec", "", true, "", true},
  };
  cvtest::ScopedEnv path("PATH", bin());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin() + "/pkexec");
    fs::remove(go());
    fs::remove(dir.path() + "/report");
    dir.write("handover/token", "cvi1.token");
    if (!c.pkexec.empty()) fs::rename(script("pkexec", c.pkexec), bin() + "/pkexec");
    int calls = 0;
    bool tokenWasGone = false;
    int exitCode = -1;
    Error err = runElevatedInstall(
        program, c.asRoot, tokenFile,
        [&] {
          ++calls;
          tokenWasGone = !fs::exists(tokenFile);
          dir.write("go", "");
        },
        exitCode);
    EXPECT_EQ(errorText(err), c.error.empty() ? "<nil>" : c.error);
    // The page shows these as they are, without "Cannot start the installation".
    EXPECT_EQ(err.is(errNoPkexec()), c.name == "no pkexec" || c.name == "no agent");
    std::string report = cvtest::readText(dir.path() + "/report");
    if (!c.ran) {
      EXPECT_EQ(report, "");
      EXPECT_EQ(calls, 0);
      continue;
    }
    EXPECT_EQ(exitCode, 5) << "9: started was not called while the copy ran";
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(tokenWasGone);
    std::istringstream lines(report);
    std::string argv, stdinTarget, session, pid;
    std::getline(lines, argv);
    std::getline(lines, stdinTarget);
    std::getline(lines, session);
    std::getline(lines, pid);
    EXPECT_EQ(argv, program + " install -token-file " + tokenFile);
    EXPECT_EQ(stdinTarget, "/dev/null");
    EXPECT_EQ(session, pid) << "the copy does not lead a session of its own";
  }
}

// The script exits with 1 and leaves the token file in place, so the callback stays silent. The
// returned error is empty because the program did run; its failure shows only in exitCode.
TEST_F(ElevatedInstall, ACopyThatEndsWithoutTakingTheTokenNeverStarted) {
  std::string failing = script("failing", "echo 'Not installed: x' >&2\nexit 1\n");
  int calls = 0;
  int exitCode = -1;
  Error err = runElevatedInstall(failing, true, tokenFile, [&] { ++calls; }, exitCode);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(calls, 0);
}

// Attempts that end before the hand-over folder exists: no folder is made,
// nothing is stopped, and the message is exact.
TEST(ConnectWithToken, ABadCodeOrARefusedKeyFailsBeforeTheInstallation) {
  cvsim::CloudSim sim;
  ASSERT_FALSE(sim.start());
  cvtest::TempDir tmp;
  cvtest::ScopedEnv tmpdir("TMPDIR", tmp.path());
  Config good{"site-a", sim.url(), "demo-key", {{"db", "127.0.0.1:1"}}, false};
  Config noTunnel = good;
  noTunnel.TunnelID.clear();
  Config unfit = good;
  unfit.TunnelID = "site\ta";
  unfit.APIKey = std::string(5000, 'k');  // a wrong key too, should it pass
  Config wrongKey = good;
  wrongKey.APIKey = "wrong-key";
  wrongKey.EnableScriptRunner = true;
  struct Case {
    std::string token, message, tunnelId;
    bool scriptRunner;
  } cases[] = {
      {encodeInstallToken(good).substr(0, 20), "This code does not work. Copy the whole code from corvellan again.", "",
       false},
      {encodeInstallToken(noTunnel),
       "The code has these problems:\n  - tunnel_id: is missing. Choose a name for this gateway, for example the "
       "customer or site name.",
       "", false},
      {encodeInstallToken(unfit),
       "The code has these problems:\n  - tunnel_id: must not contain control characters such as tabs.\n"
       "  - api_key: must be at most 4096 bytes long. Copy the API key from corvellan again.",
       "", false},
      {encodeInstallToken(wrongKey),
       "corvellan rejected the API key (HTTP 401). Check that you copied the whole key, that it was not deleted, and "
       "that it belongs to the right organization and server.",
       "site-a", true},
  };
  for (const auto& c : cases) {
    ConnectRecord record;
    ASSERT_TRUE(record.begin());
    connectWithToken(record, tmp.path() + "/config.yaml", c.token);
    connectProgress p = record.state();
    EXPECT_EQ(p.Phase, "failed");
    EXPECT_EQ(p.Message, c.message);
    EXPECT_EQ(p.TunnelID, c.tunnelId);
    EXPECT_EQ(p.ScriptRunner, c.scriptRunner);
    EXPECT_FALSE(p.Targets.has_value());
    auto logs = recentLogs.snapshot();
    std::string logged = "Setup page: not connected: " + c.message.substr(0, c.message.find('\n'));
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                            [&](const std::string& l) { return l.find(logged) != std::string::npos; }))
        << logged;
  }
  EXPECT_EQ(sim.controls().size(), 1u) << "only the code without problems reaches the server";
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "a hand-over folder was made";
}

}  // namespace
}  // namespace cv
