/*
 * Checks how a command line is split into a command word, flags and positional arguments, and how
 * a headless run ends when there is a configuration problem. A table of cases feeds one
 * parameterised test, which collects what the parser prints through a callback and compares it
 * with the usage text. A separate test covers the flags for the install and desktop commands. The
 * headless run ends its process, so it is tested in a child process.
 */
#include "shell/app.h"

#include "base/log.h"
#include "config/config.h"
#include "os/process.h"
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

// The expected command, config, debug and positional values are compared only when outcome is
// empty; rows for help or a parser message leave them at their defaults.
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
  // Help prints the usage text alone and is not a failure with a message.
  if (c.outcome == "help") {
    EXPECT_TRUE(cl.help);
    EXPECT_EQ(output, usageText);
    return;
  }
  EXPECT_FALSE(cl.help);
  // The two forms differ by one line break: the stored failure has an empty line between message
  // and usage, while the printed output has none.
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

// Flags count on both sides of the command word, and the later value wins: "-config a.yaml check
// -config b.yaml" gives "b.yaml". A bool flag takes no separate value, so "-debug false" turns
// debug on and makes "false" the command. After the command, the first word that is no flag ends
// the flags: "check extra -debug" leaves both "extra" and "-debug" as positional.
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
  // The parser needs somewhere to print, but this test does not look at the output.
  std::string ignored;
  auto out = [&](std::string_view s) { ignored += s; };
  CommandLine install = parseCommandLine({"install", "-token-file", "t.txt"}, out);
  EXPECT_EQ(install.tokenFile, "t.txt");
  // The path belongs to the flag and must not show up as a positional argument as well.
  EXPECT_TRUE(install.positional.empty());
  CommandLine desktop = parseCommandLine({"desktop", "-config", "c.yaml", "-server", "wss://s/ws/tunnels"}, out);
  EXPECT_EQ(desktop.command, "desktop");
  EXPECT_EQ(desktop.server, "wss://s/ws/tunnels");
}

class RunHeadlessDeath : public ::testing::Test {
 protected:
  // In this style the child process runs the test binary anew instead of going on from a plain
  // fork, which is unreliable once other threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunHeadlessDeath, ProblemEndsWithTheHint) {
  // The pattern is matched against the child's standard error, so dots and the like are escaped.
  // It stops after the first sentence of the hint; later text may change without breaking the
  // test.
  EXPECT_EXIT(runHeadless("/p.yaml", std::nullopt, "No configuration found at /p.yaml."),
              ::testing::ExitedWithCode(1),
              "No configuration found at /p\\.yaml\\.\n\nCreate the configuration with the guided setup page:");
}

}  // namespace
}  // namespace cv
