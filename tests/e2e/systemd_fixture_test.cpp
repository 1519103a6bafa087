// The throwaway systemd root the service tests run in: a notify service
// starts, reports ready, gets its runtime folder and stops there, and the
// root leaves nothing running and the machine's /tmp untouched.
#include "support/eventually.h"
#include "support/systemd.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUnit = R"([Service]
Type=notify
TimeoutStartSec=20
RuntimeDirectory=smoke
ExecStart=/usr/local/bin/smoke-service
)";

// Ready only after its pid file is written: a notification that does not
// reach systemd fails the start.
constexpr const char* kService = R"(#!/bin/sh
echo $$ > /run/smoke/pid
echo "smoke service ready"
systemd-notify --ready
exec sleep infinity
)";

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(SystemdRoot, NotifyServiceStartsWithItsRuntimeFolderAndStops) {
  cvtest::SystemdRoot root;
  root.writeFile("/usr/local/bin/smoke-service", kService, 0755);
  root.writeFile("/etc/systemd/system/smoke.service", kUnit);
  ASSERT_EQ(root.run({"systemctl", "daemon-reload"}).status.code, 0);

  auto started = root.run({"systemctl", "start", "smoke.service"});
  ASSERT_EQ(started.status.code, 0) << started.err << root.journal("smoke.service");
  EXPECT_EQ(root.unitState("smoke.service"), "active");
  struct stat st {};
  ASSERT_EQ(::stat(root.hostPath("/run/smoke").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto mainPid = root.run({"systemctl", "show", "-p", "MainPID", "--value", "smoke.service"}).out;
  EXPECT_EQ(fileText(root.hostPath("/run/smoke/pid")) + "\n", mainPid);
  EXPECT_TRUE(cvtest::eventually(
      [&] { return root.journal("smoke.service").find("smoke service ready\n") != std::string::npos; }, 10s));

  ASSERT_EQ(root.run({"systemctl", "stop", "smoke.service"}).status.code, 0);
  EXPECT_EQ(root.unitState("smoke.service"), "inactive");
  EXPECT_FALSE(fs::exists(root.hostPath("/run/smoke")));
}

TEST(SystemdRoot, LeavesNothingOnTheMachine) {
  std::string canary = "/tmp/cvtest-canary-XXXXXX";
  int fd = mkstemp(canary.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "canary", 6), 6);
  close(fd);
  // A folder of the machine that this run names: written inside only.
  const std::string binary = "/opt/cvtest-systemd-root-" + std::to_string(::getpid()) + "/corvellan-gateway";
  ASSERT_FALSE(fs::exists(binary));

  std::vector<pid_t> pids;
  std::string scratch;
  {
    cvtest::SystemdRoot root;
    // Inside, /tmp is a fresh tmpfs and written files stay in the overlay.
    EXPECT_EQ(root.run({"test", "-e", canary}).status.code, 1);
    root.copyIn(GATEWAY_BINARY, binary, 0755);
    EXPECT_FALSE(fs::exists(binary));
    auto help = root.run({binary, "-h"});
    EXPECT_EQ(help.status.code, 0);
    EXPECT_NE(help.err.find("corvellan-gateway install"), std::string::npos) << help.err;
    // Still running at the end: the power-off has to end it.
    ASSERT_EQ(root.run({"systemd-run", "--unit=lingering", "sleep", "infinity"}).status.code, 0);
    pids = root.processes();
    scratch = root.scratchDir();
    EXPECT_GE(pids.size(), 4u);  // the launcher, systemd, journald, the sleep
  }
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "pid " << pid << " is left";
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(fileText(canary), "canary");
  fs::remove(canary);
}

}  // namespace
