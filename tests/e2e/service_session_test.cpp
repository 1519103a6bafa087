// How the real binary tells a start by the service manager from any other:
// systemd's INVOCATION_ID and NOTIFY_SOCKET in its environment and PID 1 as
// its parent. Only then does it run as the service, which logs into the
// service's own file; otherwise it runs headless and logs to standard error.
// A missing configuration ends either run at once.
#include "support/gateway_run.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServiceSession, OnlyBothVariablesUnderPidOneMakeTheServiceRun) {
  struct Case {
    const char* name;
    bool invocationId, notifySocket, underPidOne, service;
  } cases[] = {
      {"neither variable", false, false, false, false},
      {"both variables, the parent is not PID 1", true, true, false, false},
      {"INVOCATION_ID alone under PID 1", true, false, true, false},
      {"NOTIFY_SOCKET alone under PID 1", false, true, true, false},
      {"both variables under PID 1", true, true, true, true},
  };
  for (const auto& c : cases) {
    cvtest::TempDir dir;
    const std::string config = dir.path() + "/none.yaml";
    const std::string serviceLog = dir.path() + "/corvellan-gateway/gateway.log";
    std::filesystem::create_directory(dir.path() + "/corvellan-gateway");
    cvtest::ProcessOptions o;
    o.env = {{"ProgramData", dir.path()}};
    o.unsetEnv = {"INVOCATION_ID", "NOTIFY_SOCKET"};
    if (c.invocationId) o.env.emplace_back("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    if (c.notifySocket) o.env.emplace_back("NOTIFY_SOCKET", dir.path() + "/notify");
    std::string program = cvtest::gatewayBinary();
    o.args = {"-config", config};
    if (c.underPidOne) {
      // In a PID namespace of its own the shell is PID 1 and the gateway its child.
      o.args.insert(o.args.begin(), {"--pid", "--fork", "/bin/sh", "-c", "\"$0\" \"$@\"; exit $?", program});
      program = "/usr/bin/unshare";
    }
    auto r = cvtest::run(program, o);
    EXPECT_EQ(r.status.code, 1) << c.name << "\n" << r.err;
    const std::string missing = "No configuration found at " + config + ".";
    if (c.service) {
      std::string log = readFile(serviceLog);
      EXPECT_NE(log.find(missing + "\n"), std::string::npos) << c.name << "\n" << log;
      EXPECT_NE(log.find("Run the install command from corvellan again to repair the configuration.\n"),
                std::string::npos)
          << c.name << "\n" << log;
      // Standard error goes to the journal: the same entries, without the date.
      EXPECT_EQ(r.err.find(missing + "\n"), 0u) << c.name << "\n" << r.err;
    } else {
      EXPECT_NE(r.err.find(missing), std::string::npos) << c.name << "\n" << r.err;
      EXPECT_FALSE(std::filesystem::exists(serviceLog)) << c.name;
    }
  }
}

}  // namespace
