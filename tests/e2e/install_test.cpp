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
#include <fstream>
#include <functional>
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
  // the user nobody; `sudoUid` names the user who ran it through sudo.
  cvtest::RunResult run(std::vector<std::string> args, const std::string& input, bool asNobody = false,
                        const std::string& sudoUid = "") {
    cvtest::ProcessOptions o;
    o.env = {{"ProgramFiles", dir.path() + "/pf"}, {"ProgramData", dir.path() + "/pd"}};
    o.unsetEnv = {"SUDO_UID", "PKEXEC_UID"};
    if (!sudoUid.empty()) o.env.emplace_back("SUDO_UID", sudoUid);
    o.stdinMode = cvtest::StdinMode::Text;
    o.stdinText = input;
    if (!asNobody) {
      o.args = std::move(args);
      return cvtest::run(cvtest::gatewayBinary(), o, 60s);
    }
    // A copy nobody may run, wherever the build folder is. Made once: the
    // kernel may still hold the copy an earlier run executed, and writing
    // over it would then fail with "Text file busy".
    if (!fs::exists(dir.path() + "/gw")) {
      fs::copy_file(cvtest::gatewayBinary(), dir.path() + "/gw");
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
// removed once read as a token, and the copy's log goes to "token.log"
// beside it, with the date and time as everywhere.
TEST_F(InstallCommand, ATokenFileIsTakenAndTheLogWrittenBesideIt) {
  cv::Config empty = code();
  empty.Targets.clear();
  const std::string problems =
      "Not installed. The install token has these problems:\n  - targets: add at least one target: a name and the "
      "host:port the gateway connects to.\n";
  for (mode_t mode : {0700, 01777}) {  // a sticky folder such as /tmp is fine
    std::string name = "handover" + std::to_string(mode);
    std::string folder = dir.path() + "/" + name;
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
    std::string token = dir.write(name + "/token", cv::encodeInstallToken(empty));
    dir.write(name + "/token.log", "an earlier run\n");
    auto r = run({"install", "-token-file", token}, "");
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(cvtest::stripTimestamps(r.err), problems);
    EXPECT_FALSE(fs::exists(token));
    std::string log = cvtest::readText(token + ".log");
    EXPECT_EQ(cvtest::stripTimestamps(log), problems);
    EXPECT_EQ(log.size(), problems.size() + 20) << log;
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
    bool logWritten;
  } cases[] = {
      {"others may write the folder", 0777, Log::file, false,
       "Not installed: cannot read the install token: other users may change the folder {}; keep the token in a "
       "folder of your own",
       false},
      {"the log is a link", 0700, Log::link, false, badToken, false},
      {"no log", 0700, Log::none, false, badToken, false},
      {"the token is a link", 0700, Log::file, true,
       "Not installed: cannot read the install token: open {}/token: Too many levels of symbolic links", true},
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
    EXPECT_TRUE(fs::exists(fs::symlink_status(token))) << "what held no token was deleted";
    if (c.log == Log::file) {
      EXPECT_EQ(cvtest::stripTimestamps(cvtest::readText(token + ".log")),
                c.logWritten ? message + "\n" : "an earlier run\n");
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(token + ".log")), c.log != Log::none) << "token.log was created";
    EXPECT_EQ(cvtest::readText(victim), "cvi1.not-for-you\n");
  }
  EXPECT_TRUE(nothingInstalled());
}

// Root takes the token file only from the user who asked for the
// installation (or from root), and not through a linked folder: whatever is
// refused stays as it was, and a log file of another user is not written.
TEST_F(InstallCommand, TokenFilesOfOtherUsersOrBehindLinkedFoldersAreRefused) {
  cv::Config empty = code();
  empty.Targets.clear();
  const std::string token = cv::encodeInstallToken(empty);  // read, it would be deleted
  const std::string problems =
      "Not installed. The install token has these problems:\n  - targets: add at least one target: a name and the "
      "host:port the gateway connects to.\n";
  const std::string prefix = "Not installed: cannot read the install token: ";
  const std::string ownFolder = "; keep the token in a folder of your own\n";
  constexpr uid_t kNobody = 65534;
  // Each case has a folder "real" holding "token" and "token.log" and
  // arranges the rest in the case's folder; "{}" stands for that folder.
  struct Case {
    std::string name;
    std::function<void(const std::string& base)> arrange;
    std::string given;  // the path handed to install, in the case's folder
    std::string sudoUid, message;
    bool taken, logWritten;
  } cases[] = {
      {"the token's folder is a link", [](const std::string& b) { fs::create_directory_symlink(b + "/real", b + "/link"); },
       "link/token", "", prefix + "the folder {}/link is a link; give the token file's path without links\n", false,
       false},
      {"a folder above it is a link", [](const std::string& b) { fs::create_directory_symlink(b, b + "/up"); },
       "up/real/token", "", prefix + "the folder {}/up is a link; give the token file's path without links\n", false,
       false},
      {"the token file is another user's",
       [&](const std::string& b) { ASSERT_EQ(::chown((b + "/real/token").c_str(), kNobody, kNobody), 0); },
       "real/token", "", prefix + "{}/real/token belongs to nobody, not to root" + ownFolder, false, true},
      {"the folder is another user's",
       [&](const std::string& b) { ASSERT_EQ(::chown((b + "/real").c_str(), kNobody, kNobody), 0); }, "real/token",
       "", prefix + "the folder {}/real belongs to nobody, not to root" + ownFolder, false, false},
      {"the log is another user's",
       [&](const std::string& b) { ASSERT_EQ(::chown((b + "/real/token.log").c_str(), kNobody, kNobody), 0); },
       "real/token", "", prefix + "{}/real/token.log belongs to nobody, not to root" + ownFolder, false, false},
      {"the file holds no token",
       [](const std::string& b) { std::ofstream(b + "/real/token", std::ios::binary | std::ios::trunc) << "precious data"; },
       "real/token", "",
       "Not installed: this is not a gateway install token. Copy the whole command from corvellan again\n", false,
       true},
      {"the files of the user who ran sudo",
       [&](const std::string& b) {
         for (const char* f : {"/real", "/real/token", "/real/token.log"}) {
           ASSERT_EQ(::chown((b + f).c_str(), kNobody, kNobody), 0);
         }
       },
       "real/token", "65534", problems, true, true},
      {"a file of someone else than the user who ran sudo",
       [&](const std::string& b) { ASSERT_EQ(::chown((b + "/real/token").c_str(), 1, 1), 0); }, "real/token",
       "65534", prefix + "{}/real/token belongs to daemon, not to nobody or root" + ownFolder, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = dir.path() + "/case" + std::to_string(i);
    fs::create_directories(base + "/real");
    ::chmod((base + "/real").c_str(), 0700);
    const std::string file = dir.write("case" + std::to_string(i) + "/real/token", token);
    dir.write("case" + std::to_string(i) + "/real/token.log", "an earlier run\n");
    c.arrange(base);
    const std::string held = cvtest::readText(file);
    std::string message = c.message;
    if (size_t at = message.find("{}"); at != std::string::npos) message.replace(at, 2, base);

    auto r = run({"install", "-token-file", base + "/" + c.given}, "", false, c.sudoUid);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(cvtest::stripTimestamps(r.err), message);
    if (c.taken) {
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(cvtest::readText(file), held);
    }
    EXPECT_EQ(cvtest::stripTimestamps(cvtest::readText(file + ".log")), c.logWritten ? message : "an earlier run\n");
  }
  EXPECT_TRUE(nothingInstalled());
}

}  // namespace
