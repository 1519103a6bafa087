// The install and uninstall commands of the real binary where they end
// before any change to the machine: a bad code, a server that refuses the
// key, no root rights, a token file that cannot be trusted. (The
// installation itself runs against a real systemd in service_test.cpp.) The
// service folders point into a temporary folder, so that nothing here could
// touch the machine's own.
#include "cloudsim/cloudsim.h"
#include "script/script_fixture.h"
#include "service/token.h"
#include "support/gateway_run.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class InstallCommand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim.start()); }

  cv::Config code(std::string key = "demo-key") {
    return cv::Config{"site-a", sim.url(), std::move(key), {{"db", "127.0.0.1:1"}}, false};
  }
  // Runs the binary with `args`, `input` on standard input, as root or as
  // the user nobody.
  cvtest::RunResult run(std::vector<std::string> args, const std::string& input, bool asNobody = false) {
    cvtest::ProcessOptions o;
    o.env = {{"ProgramFiles", dir.path() + "/pf"}, {"ProgramData", dir.path() + "/pd"}};
    o.stdinMode = cvtest::StdinMode::Text;
    o.stdinText = input;
    if (!asNobody) {
      o.args = std::move(args);
      return cvtest::run(GATEWAY_BINARY, o, 60s);
    }
    // A copy nobody may run, wherever the build folder is. Made once: the
    // kernel may still hold the copy an earlier run executed, and writing
    // over it would then fail with "Text file busy".
    if (!fs::exists(dir.path() + "/gw")) {
      fs::copy_file(GATEWAY_BINARY, dir.path() + "/gw");
      ::chmod(dir.path().c_str(), 0755);
    }
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", dir.path() + "/gw"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return cvtest::run("/usr/bin/setpriv", o, 60s);
  }
  bool nothingInstalled() { return !fs::exists(dir.path() + "/pf") && !fs::exists(dir.path() + "/pd"); }

  cvtest::TempDir dir;
  cvsim::CloudSim sim;
};

TEST_F(InstallCommand, CodesThatCannotBeUsedEndBeforeAnythingElse) {
  cv::Config empty = code();
  empty.Targets.clear();
  cv::Config unfit = code(std::string(5000, 'k'));
  unfit.TunnelID = std::string("t\0evil", 6);
  struct Case {
    std::string input, log;
  } cases[] = {
      {"hello", "Not installed: this is not a gateway install token. Copy the whole command from corvellan again\n"},
      {cv::encodeInstallToken(empty),
       "Not installed. The install token has these problems:\n  - targets: add at least one target: a name and the "
       "host:port the gateway connects to.\n"},
      {cv::encodeInstallToken(unfit),
       "Not installed. The install token has these problems:\n"
       "  - tunnel_id: must not contain control characters such as tabs.\n"
       "  - api_key: must be at most 4096 bytes long. Copy the API key from corvellan again.\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"install", "-"}, c.input);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(cvtest::stripTimestamps(r.err), c.log);
  }
  EXPECT_EQ(sim.controls().size(), 0u);
  EXPECT_TRUE(nothingInstalled());
}

TEST_F(InstallCommand, ARejectedKeyEndsAfterTheServerCheck) {
  auto r = run({"install", "-"}, cv::encodeInstallToken(code("wrong-key")));
  EXPECT_EQ(r.status.code, 1);
  const std::string server = "127.0.0.1:" + std::to_string(sim.port());
  const std::string expected = "Installing gateway \"site-a\" for the corvellan server " + server +
                               ".\nChecking the connection to " + server + "...\nNot installed: corvellan rejected "
                               "the API key (HTTP 401).";
  EXPECT_EQ(cvtest::stripTimestamps(r.err).substr(0, expected.size()), expected) << r.err;
  EXPECT_TRUE(nothingInstalled());
}

TEST_F(InstallCommand, WithoutRootNeitherCommandChangesAnything) {
  auto install = run({"install", cv::encodeInstallToken(code())}, "", true);
  EXPECT_EQ(install.status.code, 1);
  std::string log = cvtest::stripTimestamps(install.err);
  EXPECT_EQ(log.rfind("Note: other users of this machine can see a token given as an argument", 0), 0u) << log;
  EXPECT_NE(log.find("\nNot installed: installing a systemd service needs root rights. Run the command again as "
                     "root, for example with sudo\n"),
            std::string::npos)
      << log;

  auto uninstall = run({"uninstall"}, "", true);
  EXPECT_EQ(uninstall.status.code, 1);
  EXPECT_EQ(cvtest::stripTimestamps(uninstall.err),
            "Not uninstalled: removing the systemd service needs root rights. Run the command again as root, for "
            "example with sudo\n");
  EXPECT_TRUE(nothingInstalled());
}

// The elevated copy of the setup page's connect flow: the token file is
// read once and removed, and the copy's log goes to "token.log" beside it,
// with the date and time as everywhere.
TEST_F(InstallCommand, ATokenFileIsTakenAndTheLogWrittenBesideIt) {
  const std::string badToken =
      "Not installed: this is not a gateway install token. Copy the whole command from corvellan again\n";
  for (mode_t mode : {0700, 01777}) {  // a sticky folder such as /tmp is fine
    std::string name = "handover" + std::to_string(mode);
    std::string folder = dir.path() + "/" + name;
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
    std::string token = dir.write(name + "/token", "hello");
    dir.write(name + "/token.log", "an earlier run\n");
    auto r = run({"install", "-token-file", token}, "");
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(cvtest::stripTimestamps(r.err), badToken);
    EXPECT_FALSE(fs::exists(token));
    std::string log = cvtest::readText(token + ".log");
    EXPECT_EQ(cvtest::stripTimestamps(log), badToken);
    EXPECT_EQ(log.size(), badToken.size() + 20) << log;
  }
  EXPECT_TRUE(nothingInstalled());
}

// Root reads and truncates files that a user prepared: nothing there may
// lead it to another file, and it creates none.
TEST_F(InstallCommand, ATokenFileThatCouldLeadElsewhereIsRefused) {
  const std::string badToken =
      "Not installed: this is not a gateway install token. Copy the whole command from corvellan again";
  enum class Log { file, link, none };
  struct Case {
    std::string name;
    mode_t mode;
    Log log;
    bool tokenIsLink;
    std::string message;  // {} stands for the folder
    bool tokenLeft, logWritten;
  } cases[] = {
      {"others may write the folder", 0777, Log::file, false,
       "Not installed: cannot read the install token: other users may change the folder {}; keep the token in a "
       "folder of your own",
       true, false},
      {"the log is a link", 0700, Log::link, false, badToken, false, false},
      {"no log", 0700, Log::none, false, badToken, false, false},
      {"the token is a link", 0700, Log::file, true,
       "Not installed: cannot read the install token: open {}/token: Too many levels of symbolic links", false, true},
  };
  const std::string victim = dir.write("victim", "cvi1.not-for-you\n");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string name = "handover" + std::to_string(i);
    std::string folder = dir.path() + "/" + name;
    fs::create_directory(folder);
    ::chmod(folder.c_str(), c.mode);
    std::string token = folder + "/token";
    if (c.tokenIsLink) {
      fs::create_symlink(victim, token);
    } else {
      dir.write(name + "/token", "hello");
    }
    if (c.log == Log::file) dir.write(name + "/token.log", "an earlier run\n");
    if (c.log == Log::link) fs::create_symlink(victim, token + ".log");
    std::string message = c.message;
    if (size_t at = message.find("{}"); at != std::string::npos) message.replace(at, 2, folder);

    auto r = run({"install", "-token-file", token}, "");
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(cvtest::stripTimestamps(r.err), message + "\n");
    EXPECT_EQ(fs::exists(fs::symlink_status(token)), c.tokenLeft);
    if (c.log == Log::file) {
      EXPECT_EQ(cvtest::stripTimestamps(cvtest::readText(token + ".log")),
                c.logWritten ? message + "\n" : "an earlier run\n");
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(token + ".log")), c.log != Log::none) << "token.log was created";
    EXPECT_EQ(cvtest::readText(victim), "cvi1.not-for-you\n");
  }
  EXPECT_TRUE(nothingInstalled());
}

}  // namespace
