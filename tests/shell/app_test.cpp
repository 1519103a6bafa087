#include "shell/app.h"

#include "config/config.h"
#include "shell/log.h"
#include "shell/process.h"
#include "shell/usage.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace cv {
namespace {

using Args = std::vector<std::string>;

struct LineCase {
  Args args;
  std::string command;
  std::string config;
  bool debug = false;
  Args positional;
  std::string outcome;  // "" runs, "help", or the parser's message
};

// Names each case by its command line in test listings.
void PrintTo(const LineCase& c, std::ostream* os) { *os << fmt::format("[{}]", fmt::join(c.args, " ")); }

class CommandLineParse : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineParse, FindsCommandWordAndFlags) {
  const LineCase& c = GetParam();
  std::string output;
  CommandLine cl = parseCommandLine(c.args, [&](std::string_view s) { output += s; });
  if (c.outcome == "help") {
    EXPECT_TRUE(cl.help);
    EXPECT_EQ(output, usageText);
    return;
  }
  EXPECT_FALSE(cl.help);
  if (!c.outcome.empty()) {
    EXPECT_EQ(cl.failure, c.outcome + "\n\n" + std::string(usageText));
    EXPECT_EQ(output, c.outcome + "\n" + std::string(usageText));
    return;
  }
  EXPECT_EQ(cl.failure, "");
  EXPECT_EQ(output, "");
  EXPECT_EQ(cl.command, c.command);
  EXPECT_EQ(cl.configPath, c.config);
  EXPECT_EQ(cl.debug, c.debug);
  EXPECT_EQ(cl.positional, c.positional);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineParse,
    ::testing::Values(
        LineCase{{}, "", "", false, {}, ""},
        LineCase{{"check", "-config", "x.yaml"}, "check", "x.yaml", false, {}, ""},
        LineCase{{"-config", "x.yaml", "check"}, "check", "x.yaml", false, {}, ""},
        LineCase{{"-debug", "check", "-config", "x.yaml"}, "check", "x.yaml", true, {}, ""},
        LineCase{{"-config", "a.yaml", "check", "-config", "b.yaml"}, "check", "b.yaml", false, {}, ""},
        LineCase{{"-debug", "false"}, "false", "", true, {}, ""},
        LineCase{{"-debug=false"}, "", "", false, {}, ""},
        LineCase{{"", "-debug"}, "", "", true, {}, ""},  // an empty first argument is no command
        LineCase{{"--", "check"}, "check", "", false, {}, ""},
        LineCase{{"install", "-"}, "install", "", false, {"-"}, ""},
        LineCase{{"install", "a", "b"}, "install", "", false, {"a", "b"}, ""},
        LineCase{{"check", "extra"}, "check", "", false, {"extra"}, ""},
        LineCase{{"-config", "x", "check", "extra", "-debug"}, "check", "x", false, {"extra", "-debug"}, ""},
        LineCase{{"Setup"}, "Setup", "", false, {}, ""},
        LineCase{{"-h"}, "", "", false, {}, "help"},
        LineCase{{"--help"}, "", "", false, {}, "help"},
        LineCase{{"check", "-h"}, "", "", false, {}, "help"},
        LineCase{{"-config", "x.yaml", "check", "-h"}, "", "", false, {}, "help"},
        LineCase{{"-nosuch"}, "", "", false, {}, "flag provided but not defined: -nosuch"},
        LineCase{{"check", "-nosuch"}, "", "", false, {}, "flag provided but not defined: -nosuch"},
        LineCase{{"-config", "x", "check", "-config"}, "", "", false, {}, "flag needs an argument: -config"}));

TEST(CommandLine, InstallAndDesktopFlags) {
  std::string ignored;
  auto out = [&](std::string_view s) { ignored += s; };
  CommandLine install = parseCommandLine({"install", "-token-file", "t.txt"}, out);
  EXPECT_EQ(install.tokenFile, "t.txt");
  EXPECT_TRUE(install.positional.empty());
  CommandLine desktop = parseCommandLine({"desktop", "-config", "c.yaml", "-server", "wss://s/ws/tunnels"}, out);
  EXPECT_EQ(desktop.command, "desktop");
  EXPECT_EQ(desktop.server, "wss://s/ws/tunnels");
}

Config usableConfig() {
  Config cfg;
  cfg.TunnelID = "site-1";
  cfg.ServerURL = "wss://127.0.0.1/ws/tunnels";
  cfg.APIKey = "cvk_test";
  cfg.Targets = {{"db", "127.0.0.1:5432"}};
  return cfg;
}

TEST(ConfigProblem, NamesTheCase) {
  EXPECT_EQ(configProblem("/etc/cv/config.yaml", std::nullopt, errConfigMissing),
            "No configuration found at /etc/cv/config.yaml.");
  EXPECT_EQ(configProblem("/p.yaml", std::nullopt, Error::wrap("while starting: config file not found", errConfigMissing)),
            "No configuration found at /p.yaml.");
  EXPECT_EQ(configProblem("/p.yaml", std::nullopt, Error::make("/p.yaml is not valid YAML: bad")),
            "/p.yaml is not valid YAML: bad");
  EXPECT_EQ(configProblem("/p.yaml", usableConfig(), Error{}), "");
}

TEST(ConfigProblem, OnlyConfigurationLevelIssuesBlock) {
  Config cfg = usableConfig();
  cfg.Targets["Bad"] = "nohost";  // target-level issues: not blocking
  EXPECT_EQ(configProblem("/p.yaml", cfg, Error{}), "");

  cfg.TunnelID = "";
  cfg.APIKey = "";
  EXPECT_EQ(configProblem("/p.yaml", cfg, Error{}),
            "The configuration in /p.yaml is incomplete:\n"
            "  - tunnel_id: is missing. Choose a name for this gateway, for example the customer or site name.\n"
            "  - api_key: is missing. Create an API key in corvellan under API Keys and paste it here.");
}

class CaptureSink : public LogSink {
 public:
  bool write(std::string_view entry) override {
    entries.emplace_back(entry.substr(20));  // without "YYYY/MM/DD HH:MM:SS "
    return true;
  }
  std::vector<std::string> entries;
};

TEST(LogTargetWarnings, OneWarningPerTargetIssueInNameOrder) {
  auto capture = std::make_shared<CaptureSink>();
  setLogOutput(capture);
  Config cfg = usableConfig();
  cfg.TunnelID = "";  // configuration-level: never a warning
  cfg.Targets["zz"] = "nohost";
  cfg.Targets["Bad"] = "127.0.0.1:1";
  logTargetWarnings(cfg);
  setLogOutput(stderrAndRingSink());
  EXPECT_THAT(capture->entries,
              ::testing::ElementsAre(
                  "Warning: target \"Bad\": use only lowercase letters, digits, - and _ in target names. The name "
                  "becomes the host name of the connection URL in corvellan.\n",
                  "Warning: target \"zz\": address \"nohost\" must be host:port, for example 192.168.1.50:5432, or a "
                  "SQL Server instance as host\\INSTANCE.\n"));
}

TEST(ReadAtMost, StopsAtTheLimitAndLeavesTheRest) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input(70000, 'x');
  input[65535] = 'y';
  std::thread writer([&] {
    writeAll(fds[1], input);
    close(fds[1]);
  });
  std::string token;
  Error err = readAtMost(fds[0], "/dev/stdin", 65536, token);
  EXPECT_FALSE(err);
  EXPECT_EQ(token.size(), 65536u);
  EXPECT_EQ(token.back(), 'y');
  std::string rest;
  EXPECT_FALSE(readAtMost(fds[0], "/dev/stdin", 1 << 20, rest));
  writer.join();
  close(fds[0]);
  EXPECT_EQ(rest.size(), 70000u - 65536u);
}

TEST(ReadAtMost, ReportsAReadFailure) {
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string out;
  Error err = readAtMost(dir, "/dev/stdin", 65536, out);
  close(dir);
  EXPECT_EQ(err.text(), "read /dev/stdin: Is a directory");
}

class RunHeadlessDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunHeadlessDeath, ProblemEndsWithTheHint) {
  EXPECT_EXIT(runHeadless("/p.yaml", std::nullopt, "No configuration found at /p.yaml."),
              ::testing::ExitedWithCode(1),
              "No configuration found at /p\\.yaml\\.\n\nCreate the configuration with the guided setup page:");
}

}  // namespace
}  // namespace cv
