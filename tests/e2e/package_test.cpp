// The Debian package that scripts/package.sh builds, checked by lintian and
// installed with dpkg on a throwaway root: the program on the PATH, its
// manual page, the service set up from a token, and a removal that leaves
// none of the package's files.
#include "cloudsim/cloudsim.h"
#include "config/config.h"
#include "service/token.h"
#include "support/eventually.h"
#include "support/gateway_run.h"
#include "support/systemd.h"
#include "support/targets.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using cvtest::readFile;

const std::string kPackage = "corvellan-gateway";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Package, LintianFindsNoErrorAndItInstallsRunsAndRemovesCleanly) {
  const std::string version = firstLine(readFile(BUILD_DIR "/generated/version.txt"));
  const std::string deb = BUILD_DIR "/" + kPackage + "_" + version + "_amd64.deb";
  ASSERT_TRUE(fs::exists(deb)) << deb << " is missing: build it with scripts/package.sh";
  ASSERT_GE(fs::last_write_time(deb), fs::last_write_time(GATEWAY_BINARY))
      << deb << " is older than the program: build it again with scripts/package.sh";

  cvtest::ProcessOptions lint;
  lint.args = {"--fail-on", "error", deb};
  cvtest::RunResult lintian = cvtest::run("/usr/bin/lintian", lint, 120s);
  EXPECT_EQ(lintian.status.code, 0) << lintian.out << lintian.err;
  EXPECT_EQ(lintian.out.find("E: "), std::string::npos) << lintian.out;

  cvsim::CloudSim sim;
  ASSERT_FALSE(sim.start());
  auto echo = cvtest::echoServer();
  cvtest::SystemdRoot root;
  root.copyIn(deb, "/var/tmp/gateway.deb", 0644);
  auto installed = root.run({"dpkg", "-i", "/var/tmp/gateway.deb"}, "", 120s);
  ASSERT_EQ(installed.status.code, 0) << installed.out << installed.err;
  EXPECT_EQ(firstLine(root.run({"dpkg-query", "-W", "-f=${Version}", kPackage}).out), version);
  // Installing starts nothing.
  EXPECT_FALSE(fs::exists(root.hostPath("/etc/systemd/system/corvellan-gateway.service")));
  EXPECT_EQ(root.unitState("corvellan-gateway.service"), "inactive");

  std::vector<std::string> files;
  std::istringstream listing(root.run({"dpkg", "-L", kPackage}).out);
  for (std::string path; std::getline(listing, path);) {
    if (fs::is_regular_file(root.hostPath(path))) files.push_back(path);
  }
  for (const char* path : {"/usr/bin/corvellan-gateway", "/usr/share/man/man1/corvellan-gateway.1.gz",
                           "/usr/share/doc/corvellan-gateway/README.md.gz", "/usr/share/doc/corvellan-gateway/copyright"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), path), files.end()) << path;
  }

  // On the PATH, as the program of this build: the same usage text.
  cvtest::ProcessOptions help;
  help.args = {"-h"};
  cvtest::RunResult here = cvtest::run(GATEWAY_BINARY, help);
  auto usage = root.run({"corvellan-gateway", "-h"});
  EXPECT_EQ(usage.status.code, here.status.code);
  EXPECT_EQ(usage.out + usage.err, here.out + here.err);
  EXPECT_NE((usage.out + usage.err).find("corvellan-gateway"), std::string::npos);
  // The manual page reads, with both README sections.
  auto man = root.run({"sh", "-c", "MANWIDTH=80 man -P cat corvellan-gateway 2>&1"});
  EXPECT_NE(man.out.find("COMMAND LINE"), std::string::npos) << man.out;
  EXPECT_NE(man.out.find("CONFIGURATION"), std::string::npos) << man.out;

  const cv::Config cfg{"site-a", sim.url(), "demo-key", {{"db", echo->addr()}}, false};
  root.writeFile("/etc/corvellan/config.yaml", cv::configFileText(cfg), 0600);
  auto check = root.run({"corvellan-gateway", "check", "-config", "/etc/corvellan/config.yaml"}, "", 60s);
  EXPECT_EQ(check.status.code, 0) << check.out << check.err;
  EXPECT_NE((check.out + check.err).find("OK   target db"), std::string::npos) << check.out << check.err;

  auto install = root.run({"corvellan-gateway", "install", "-"}, cv::encodeInstallToken(cfg), 120s);
  ASSERT_EQ(install.status.code, 0) << install.err;
  EXPECT_NE(install.err.find("The gateway is connected."), std::string::npos) << install.err;
  EXPECT_TRUE(cvtest::eventually([&] {
    return readFile(root.hostPath("/var/lib/corvellan-gateway/gateway.log")).find("Version: " + version + "\n") !=
           std::string::npos;
  }, 15s)) << readFile(root.hostPath("/var/lib/corvellan-gateway/gateway.log"));
  auto uninstall = root.run({"corvellan-gateway", "uninstall"}, "", 60s);
  EXPECT_EQ(uninstall.status.code, 0) << uninstall.err;

  auto removed = root.run({"apt-get", "remove", "-y", kPackage}, "", 120s);
  ASSERT_EQ(removed.status.code, 0) << removed.out << removed.err;
  for (const auto& path : files) EXPECT_FALSE(fs::exists(root.hostPath(path))) << path;
  EXPECT_NE(root.run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", kPackage}).out.rfind("ii", 0), 0u);
}

}  // namespace
