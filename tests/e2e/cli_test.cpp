// The real binary's command line: help, mistakes, configuration problems, the
// headless and terminal start-ups.
#include "base/buildinfo.h"
#include "base/log.h"
#include "shell/usage.h"
#include "support/gateway_run.h"
#include "support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using cvtest::ProcessOptions;
using cvtest::StdinMode;
namespace fs = std::filesystem;

const std::string kUsage(cv::usageText);

// The hint after every configuration problem, as users see it.
std::string hint() {
  // Begins with two line feeds because it is appended directly to the problem text, which leaves
  // an empty line between them.
  return std::string("\n\n") +
         "Create the configuration with the guided setup page:\n"
         "\n"
         "  corvellan-gateway setup\n"
         "\n"
         "or place a config.yaml next to the executable (or pass -config /path/to/config.yaml):\n"
         "\n"
         "  tunnel_id: \"your-tunnel-id\"\n"
         "  server_url: \"" + cv::defaultServerURL + "\"\n"
         "  api_key: \"cvk_paste-your-api-key-here\"\n"
         "  targets:\n"
         "    internal_api: \"192.168.1.10:8080\"\n"
         "    postgres_db: \"192.168.1.51:5432\"\n";
}

// Standard error with the date-and-time prefixes taken out, and how many
// entries carried one.
struct Log {
  std::string text;
  int entries = 0;
};

// Goes through the text line by line and cuts the prefix off the lines that have one. Lines
// without a prefix continue the entry before them, so a message of three lines counts as one
// entry.
Log readLog(const std::string& err) {
  static const std::regex prefix(cv::logTimestampPattern);
  Log log;
  for (size_t pos = 0; pos < err.size();) {
    size_t nl = err.find('\n', pos);
    // The last line may lack a line feed, as the prompt to press Enter does; it then reaches to
    // the end of the text.
    size_t end = nl == std::string::npos ? err.size() : nl + 1;
    std::string line = err.substr(pos, end - pos);
    std::smatch m;
    if (std::regex_search(line, m, prefix)) {
      ++log.entries;
      line = m.suffix();
    }
    log.text += line;
    pos = end;
  }
  return log;
}

cvtest::RunResult runGateway(std::vector<std::string> args, ProcessOptions options = {}) {
  options.args = std::move(args);
  return cvtest::run(cvtest::gatewayBinary(), options);
}

using Args = std::vector<std::string>;

std::string missingConfigText(const std::string& path) {
  return "No configuration found at " + cvtest::gatewayPath(path) + "." + hint();
}

class Cli : public ::testing::Test {
 protected:
  cvtest::TempDir dir;

  // A run that ends with a fatal message, with a new terminal on standard input.
  ProcessOptions onTerminal(bool ownSession) const {
    // The unknown command makes the program fail at once with a known message. What differs is
    // whether the program gets a session of its own on the terminal, as it would in a window
    // opened just for it.
    ProcessOptions o;
    o.args = {"bogus"};
    o.stdinMode = StdinMode::Terminal;
    o.newSession = ownSession;
    return o;
  }
  std::string fatalLog() const { return "Unknown command \"bogus\".\n\n" + kUsage; }
};

TEST_F(Cli, HelpPrintsTheUsageTextAloneAndEndsWith0) {
  // Help counts as success, yet the text goes to standard error and standard output stays empty. A
  // -h after a command or after other flags gives the same text.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help"}, Args{"check", "-h"},
                           Args{"-config", "x.yaml", "check", "-h"}}) {
    auto r = runGateway(args);
    EXPECT_EQ(r.status.code, 0) << args[0];
    EXPECT_EQ(r.err, kUsage) << args[0];
    // kUsage comes from the same constant as the program's text, so comparing the two cannot
    // notice an edit. The fixed length does.
    EXPECT_EQ(r.err.size(), 807u);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, BadFlagShowsTheMessageAndUsageTwice) {
  // The messages name a flag with one dash and without its value, so "--nosuch=1" is reported as
  // -nosuch.
  for (auto [args, message] : std::vector<std::pair<Args, std::string>>{
           {{"-nosuch"}, "flag provided but not defined: -nosuch"},
           {{"check", "--nosuch=1"}, "flag provided but not defined: -nosuch"},
           {{"-config"}, "flag needs an argument: -config"},
           {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
           {{"---x"}, "bad flag syntax: ---x"}}) {
    auto r = runGateway(args);
    EXPECT_EQ(r.status.code, 1) << message;
    // First from the parser, then the log entry of the fatal message.
    std::string fromParser = message + "\n" + kUsage;
    // Has to be an ASSERT: if the output were shorter than this part, the substr below would
    // throw.
    ASSERT_EQ(r.err.substr(0, fromParser.size()), fromParser);
    Log log = readLog(r.err.substr(fromParser.size()));
    EXPECT_EQ(log.entries, 1);
    EXPECT_EQ(log.text, message + "\n\n" + kUsage);
  }
}

TEST_F(Cli, CommandLineMistakesEndWithOneLogEntryAndCode1) {
  const std::string install =
      "install needs the install token from corvellan: corvellan-gateway install <install token>\n\n" + kUsage;
  // A boolean flag takes a value only after "=", so in "-debug false" the word false is read as a
  // command. Command names are case sensitive, which makes "Setup" unknown.
  for (auto [args, text] : std::vector<std::pair<Args, std::string>>{
           {{"install"}, install},
           {{"install", "a", "b"}, install},
           {{"-debug", "install"}, install},
           {{"check", "extra"}, "Unexpected argument \"extra\".\n\n" + kUsage},
           {{"setup", "-config", "c.yaml", "x y"}, "Unexpected argument \"x y\".\n\n" + kUsage},
           {{"Setup"}, "Unknown command \"Setup\".\n\n" + kUsage},
           {{"-debug", "false"}, "Unknown command \"false\".\n\n" + kUsage},
           {{"-config", "x.yaml", "bogus"}, "Unknown command \"bogus\".\n\n" + kUsage}}) {
    auto r = runGateway(args);
    EXPECT_EQ(r.status.code, 1) << args[0];
    Log log = readLog(r.err);
    EXPECT_EQ(log.entries, 1) << r.err;
    EXPECT_EQ(log.text, text);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, InstallTokenFromUnreadableStandardInput) {
  ProcessOptions o;
  o.stdinMode = StdinMode::File;
  o.stdinPath = dir.path();  // a folder: reading it fails
  if (cvtest::windowsGateway()) GTEST_SKIP() << "Windows opens no folder as standard input: not checked";
  auto r = runGateway({"install", "-"}, o);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(readLog(r.err).text,
            "Not installed: cannot read the install token from standard input: read /dev/stdin: Is a directory\n");
}

TEST_F(Cli, MissingConfigurationNamesTheAbsolutePath) {
  fs::create_directory(dir.path() + "/sub");
  ProcessOptions o;
  o.cwd = dir.path();
  // Relative paths are resolved against the working folder, and the detour through "sub/.." is
  // gone from the message, so the three forms end in the same text.
  for (const Args& args : {Args{"-config", dir.path() + "/none.yaml"}, Args{"-config", "sub/../none.yaml"},
                           Args{"-debug=false", "--config=none.yaml"}}) {
    auto r = runGateway(args, o);
    EXPECT_EQ(r.status.code, 1) << args.back();
    Log log = readLog(r.err);
    EXPECT_EQ(log.entries, 1);
    EXPECT_EQ(log.text, missingConfigText(dir.path() + "/none.yaml"));
  }
}

TEST_F(Cli, WithoutConfigFlagUsesConfigNextToTheProgramElseTheCurrentFolder) {
  // A copy of the program in a folder of its own.
  fs::create_directory(dir.path() + "/bin");
  fs::create_directory(dir.path() + "/cwd");
  std::string program = dir.path() + "/bin/corvellan-gateway" + (cvtest::windowsGateway() ? ".exe" : "");
  std::error_code ec;
  fs::create_hard_link(cvtest::gatewayBinary(), program, ec);
  if (ec) fs::copy_file(cvtest::gatewayBinary(), program);
  ProcessOptions o;
  o.cwd = dir.path() + "/cwd";

  auto r = cvtest::run(program, o);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(readLog(r.err).text, missingConfigText(dir.path() + "/cwd/config.yaml"));

  dir.write("bin/config.yaml", "api_key: cvk_x\nserver_url: wss://127.0.0.1/ws/tunnels\ntargets:\n  db: 127.0.0.1:1\n");
  r = cvtest::run(program, o);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(readLog(r.err).text, "The configuration in " + cvtest::gatewayPath(dir.path() + "/bin/config.yaml") +
                                     " is incomplete:\n"
                                     "  - tunnel_id: is missing. Choose a name for this gateway, for example the "
                                     "customer or site name." +
                                     hint());
}

TEST_F(Cli, IncompleteConfigurationListsTheBlockingIssues) {
  std::string path = dir.write("config.yaml",
                               "# no tunnel_id, and a target with a bad name\n"
                               "server_url: wss://127.0.0.1:9/ws/tunnels\n"
                               "api_key: \"cvk_test\"\n"
                               "targets:\n"
                               "  Bad: 127.0.0.1:5432\n");
  auto r = runGateway({"-config", path});
  EXPECT_EQ(r.status.code, 1);
  Log log = readLog(r.err);
  EXPECT_EQ(log.entries, 1);
  EXPECT_EQ(log.text, "The configuration in " + cvtest::gatewayPath(path) +
                          " is incomplete:\n"
                          "  - tunnel_id: is missing. Choose a name for this gateway, for example the customer or "
                          "site name." +
                          hint());
}

TEST_F(Cli, UnreadableConfigurationShowsTheLoadError) {
  std::string path = dir.write("config.yaml", "tunnel_id: [unclosed\n");
  auto r = runGateway({"-config", path});
  EXPECT_EQ(r.status.code, 1);
  Log log = readLog(r.err);
  EXPECT_EQ(log.text.rfind(cvtest::gatewayPath(path) + " is not valid YAML: ", 0), 0u) << log.text;
  EXPECT_TRUE(log.text.ends_with(hint())) << log.text;
}

TEST_F(Cli, TargetIssuesAreWarningsAndTheRunGoesOn) {
  std::string path = dir.write("config.yaml",
                               "tunnel_id: site-1\n"
                               "server_url: wss://127.0.0.1:9/ws/tunnels\n"
                               "api_key: cvk_test\n"
                               "targets:\n"
                               "  zz: nohost\n"
                               "  Bad: 127.0.0.1:5432\n"
                               "  db: 127.0.0.1:5432\n");
  ProcessOptions o;
  o.args = {"-config", path};
  o.stdinMode = StdinMode::Pipe;  // kept open: the run must not depend on it ending
  cvtest::Process p(cvtest::gatewayBinary(), o);
  const std::string second = "Warning: target \"zz\":";
  ASSERT_TRUE(p.waitForStderr(second)) << p.err();
  p.waitForOutput([](auto&, const std::string& err) { return err.ends_with("\n"); }, 2s);
  p.kill(SIGKILL);
  p.wait();
  std::string text = readLog(p.err()).text;
  std::string expected =
      "Using config: " + cvtest::gatewayPath(path) + "\n" +
      "Warning: target \"Bad\": use only lowercase letters, digits, - and _ in target names. The name becomes the "
      "host name of the connection URL in corvellan.\n"
      "Warning: target \"zz\": address \"nohost\" must be host:port, for example 192.168.1.50:5432, or a SQL Server "
      "instance as host\\INSTANCE.\n";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(text.find("settings page"), std::string::npos) << "a pipe on standard input is not a console";
}

// Standard input is a terminal, but the terminal belongs to the shell's
// session (started from a shell): the fatal message does not wait for Enter.
TEST_F(Cli, FatalMessageOnATerminalSharedWithAShellDoesNotWait) {
  if (cvtest::windowsGateway()) GTEST_SKIP() << "under Wine a terminal is no Windows console: who owns it is not checked";
  cvtest::Process p(cvtest::gatewayBinary(), onTerminal(false));
  auto status = p.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(readLog(p.err()).text, fatalLog());
}

// A terminal opened for the program alone: the fatal message waits for a line
// or the end of input before the window would close.
TEST_F(Cli, OwnTerminalWaitsForEnterBeforeClosing) {
  if (cvtest::windowsGateway()) GTEST_SKIP() << "under Wine a terminal is no Windows console: who owns it is not checked";
  const std::string prompt = "\nPress Enter to close this window...";
  for (std::string key : {"\n", "\x04" /* end of input */}) {
    cvtest::Process p(cvtest::gatewayBinary(), onTerminal(true));
    ASSERT_TRUE(p.waitForOutput([&](auto&, const std::string& err) { return err.ends_with(prompt); })) << p.err();
    EXPECT_FALSE(p.wait(300ms)) << "ended without waiting for Enter";
    p.writeStdin(key);
    auto status = p.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(readLog(p.err()).text, fatalLog() + prompt);
  }
}

}  // namespace
