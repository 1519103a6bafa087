// The build's version where an administrator sees it: the start-up log and
// the setup page's footer. It is the project's version and the commit the
// checkout is at.
#include "cloudsim/cloudsim.h"
#include "support/gateway_run.h"
#include "support/setup_client.h"
#include "support/targets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// "0.9.0+g1a2b3c4": what the version starts with (".dirty" may follow);
// the project's version alone outside a git checkout.
std::string expectedVersion() {
  cvtest::ProcessOptions o;
  o.args = {"-C", TEST_SOURCE_DIR, "rev-parse", "--short=7", "HEAD"};
  cvtest::RunResult git = cvtest::run("/usr/bin/git", o);
  if (git.status.code != 0) return GATEWAY_PROJECT_VERSION;
  return std::string(GATEWAY_PROJECT_VERSION) + "+g" + git.out.substr(0, git.out.find('\n'));
}

TEST(Version, TheStartUpLogNamesTheBuild) {
  cvsim::CloudSim sim;
  ASSERT_FALSE(sim.start());
  auto echo = cvtest::echoServer();
  cvtest::TempDir dir;
  cvtest::GatewayProcess gw(dir, {.serverUrl = sim.url(), .targets = {{"db", echo->addr()}}});
  ASSERT_TRUE(gw.waitLog("Registration sent, waiting for tunnel requests...\n")) << gw.log();
  const std::string log = gw.log();
  const size_t at = log.find("  Target: db -> " + echo->addr() + "\nVersion: " + expectedVersion());
  ASSERT_NE(at, std::string::npos) << log;
  const std::string rest = log.substr(log.find("Version: ", at));
  EXPECT_TRUE(rest.rfind("Version: " + expectedVersion() + "\n", 0) == 0 ||
              rest.rfind("Version: " + expectedVersion() + ".dirty\n", 0) == 0)
      << rest;
}

TEST(Version, TheSetupPageShowsItInItsFooter) {
  cvtest::TempDir dir;
  cvtest::ProcessOptions o;
  o.args = {"setup", "-config", dir.path() + "/config.yaml"};
  dir.write("bin/xdg-open", "#!/bin/sh\n");  // no browser opens
  ::chmod((dir.path() + "/bin/xdg-open").c_str(), 0755);
  o.env = {{"PATH", dir.path() + "/bin:/usr/bin:/bin"}, {"TMPDIR", dir.path()}};
  cvtest::Process gw(cvtest::gatewayBinary(), o);
  cvtest::SetupClient client(gw);
  ASSERT_TRUE(client.waitForLaunch(1)) << gw.err();
  cvtest::HttpAnswer page = cvtest::httpRequest(client.port(), "GET", "/");
  ASSERT_EQ(page.status, 200);
  const std::string footer = "<footer id=\"version\" class=\"muted small center\">corvellan gateway " + expectedVersion();
  const size_t at = page.body.find(footer);
  ASSERT_NE(at, std::string::npos) << page.body.substr(page.body.find("<footer"), 120);
  const std::string end = page.body.substr(at + footer.size(), 16);
  EXPECT_TRUE(end.rfind("</footer>", 0) == 0 || end.rfind(".dirty</footer>", 0) == 0) << end;
}

}  // namespace
