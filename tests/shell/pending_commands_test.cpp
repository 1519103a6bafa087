// Commands whose modules are not in this build must say so and fail, never
// pretend to work. Goes away once the setup page is built.
#include "base/log.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

TEST(PendingCommands, SetupFailsClearlyWithCode1) {
  static const std::regex prefix(cv::logTimestampPattern);
  cvtest::ProcessOptions o;
  o.args = {"setup"};
  o.stdinMode = cvtest::StdinMode::Text;
  o.stdinText = "cvi1.from-stdin";
  auto r = cvtest::run(GATEWAY_BINARY, o);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(std::regex_replace(r.err, prefix, ""), "The setup command is not available in this build yet.\n");
}

}  // namespace
