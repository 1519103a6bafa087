// The restart command of the setup page: the program's command line quoted
// for the shell it was started from.
#include "setup/server.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

struct RestartCase {
  std::vector<std::string> args;
  RestartShell shell;
  std::string want;
};

TEST(RestartCommand, QuotedForTheShellItWasStartedFrom) {
  using enum RestartShell;
  const RestartCase cases[] = {
      {{"C:\\Tools\\corvellan-gateway.exe", "setup"}, kPowerShell, "C:\\Tools\\corvellan-gateway.exe setup"},
      {{"C:\\My Tools\\corvellan-gateway.exe", "setup"}, kPowerShell, "& 'C:\\My Tools\\corvellan-gateway.exe' setup"},
      {{"C:\\My Tools\\corvellan-gateway.exe", "setup"}, kCmd, "\"C:\\My Tools\\corvellan-gateway.exe\" setup"},
      {{"gw.exe", "-config", "C:\\Ann's\\c.yaml"}, kPowerShell, "gw.exe -config 'C:\\Ann''s\\c.yaml'"},
      {{"gw.exe", "-config", "C:\\Ann's\\c.yaml"}, kCmd, "gw.exe -config \"C:\\Ann's\\c.yaml\""},
      {{"gw.exe", ""}, kPowerShell, "gw.exe ''"},
      {{"gw.exe", ""}, kCmd, "gw.exe \"\""},
      {{"/opt/gw", "setup", "-config", "/etc/a b.yaml"}, kPosix, "/opt/gw setup -config '/etc/a b.yaml'"},
      {{"/opt/my gw", "it's"}, kPosix, "'/opt/my gw' 'it'\\''s'"},
      // A backslash is an escape in the POSIX shell.
      {{"./gw", "a\\b"}, kPosix, "./gw 'a\\b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(restartCommand(c.args, c.shell), c.want) << c.want;
}

}  // namespace
}  // namespace cv
