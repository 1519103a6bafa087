// Commands whose modules are not in this build must say so and fail, never
// pretend to work. Goes away once the service and the setup page are built.
#include "base/log.h"
#include "support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace {

using Args = std::vector<std::string>;

TEST(PendingCommands, FailClearlyWithCode1) {
  cvtest::TempDir dir;
  std::string tokenFile = dir.write("token", "cvi1.x");
  static const std::regex prefix(cv::logTimestampPattern);
  for (auto [args, text] : std::vector<std::pair<Args, std::string>>{
           {{"install", "-token-file", tokenFile}, "The install command is not available in this build yet."}}) {
    cvtest::ProcessOptions o;
    o.args = args;
    o.stdinMode = cvtest::StdinMode::Text;
    o.stdinText = "cvi1.from-stdin";
    auto r = cvtest::run(GATEWAY_BINARY, o);
    EXPECT_EQ(r.status.code, 1) << args[0];
    EXPECT_EQ(std::regex_replace(r.err, prefix, ""), text + "\n");
  }
  EXPECT_TRUE(std::filesystem::exists(tokenFile)) << "the token file was consumed without an install";
}

}  // namespace
