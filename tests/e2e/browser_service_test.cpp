// The setup page in Chromium on a machine where the gateway runs as a
// systemd service: the service is installed in a throwaway systemd root,
// then tests/browser/service.test.js runs there with node, starting the
// program's setup page and the browser inside. The cloud simulator runs in
// this test and shares the network with the root.
#include "cloudsim/cloudsim.h"
#include "config/config.h"
#include "service/token.h"
#include "support/systemd.h"
#include "support/targets.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = "/usr/local/bin/corvellan-gateway";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(BrowserService, ThePageShowsTheInstalledServiceItsLogAndItsStop) {
  cvsim::CloudSim sim;
  ASSERT_FALSE(sim.start());
  auto echo = cvtest::echoServer();
  cvtest::SystemdRoot root;
  root.copyIn(GATEWAY_BINARY, kProgram, 0755);
  const cv::Config code{"site-a", sim.url(), "demo-key", {{"db", echo->addr()}}, false};
  auto installed = root.run({kProgram, "install", "-"}, cv::encodeInstallToken(code), 120s);
  ASSERT_EQ(installed.status.code, 0) << installed.err;

  // The suite runs from a copy inside: the source tree may lie under a
  // folder that the root does not show (its /tmp is its own). Screenshots
  // are written inside and copied out to the build folder's.
  const std::string suite = firstLine(root.run({"mktemp", "-d"}).out);
  fs::copy(BROWSER_TEST_DIR, root.hostPath(suite), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string shots = firstLine(root.run({"mktemp", "-d"}).out);
  auto r = root.run({"env", "CV_SYSTEMD_ROOT=1", "CV_GATEWAY=" + kProgram, "CV_SCREENSHOTS=" + shots, NODE_BINARY,
                     "--test", "--test-reporter=spec", suite + "/service.test.js"},
                    {}, 120s);
  fs::create_directories(SCREENSHOT_DIR);
  for (const auto& e : fs::directory_iterator(root.hostPath(shots))) {
    fs::copy_file(e.path(), fs::path(SCREENSHOT_DIR) / e.path().filename(), fs::copy_options::overwrite_existing);
  }
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("pass 1"), std::string::npos) << r.out;  // not skipped
}

}  // namespace
