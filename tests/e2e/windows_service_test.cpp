// The Windows program as a Windows service, under Wine: install from a code
// against the cloud simulator, the service's registration read back from the
// service control manager, the running service, its log and status pipe,
// install over it, stop, a configuration it cannot use, removal by the
// server, and uninstall. All of them use the one service name in the one
// prefix, so they run one at a time (windows_e2e.cmake) and each leaves the
// prefix without the service.
#include "cloudsim/cloudsim.h"
#include "config/config.h"
#include "service/statussocket.h"
#include "service/token.h"
#include "support/eventually.h"
#include "support/gateway_run.h"
#include "support/targets.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/xattr.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cvtest::readFile;
namespace fs = std::filesystem;

const std::string kService = "corvellan-gateway";
const std::string kDataDir = R"(C:\ProgramData\corvellan-gateway)";
const std::string kConfig = kDataDir + R"(\config.yaml)";
const std::string kLog = kDataDir + R"(\gateway.log)";
const std::string kProgramDir = R"(C:\Program Files\corvellan Gateway)";
const std::string kInstalled = kProgramDir + R"(\corvellan-gateway.exe)";
const std::string kServiceKey = R"(HKLM\System\CurrentControlSet\Services\corvellan-gateway)";
const std::string kSessionManager = R"(HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Session Manager)";

// What `sc query` tells of the service.
struct ScStatus {
  bool installed = false;
  int state = -1;  // 1 stopped, 2 start pending, 3 stop pending, 4 running
  int win32ExitCode = -1;
  int serviceExitCode = -1;
  std::string text;
};

int field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + R"(\s*:\s*(\d+))"))) return -1;
  return std::stoi(m[1]);
}

class WindowsService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cvtest::windowsGateway()) GTEST_SKIP() << "only for the Windows program";
    const char* prefix = std::getenv("CV_TEST_WINEPREFIX");
    ASSERT_TRUE(prefix && *prefix);
    driveC_ = std::string(prefix) + "/drive_c";
    ASSERT_FALSE(sim.start());
    removeService();
  }
  void TearDown() override {
    if (!driveC_.empty()) removeService();
  }

  cv::Config code(const std::string& tunnelId = "site-a") {
    return cv::Config{tunnelId, sim.url(), "demo-key", {{"db", echo->addr()}}, false};
  }
  // The machine's side of a path on drive C:.
  std::string hostPath(std::string windowsPath) const {
    std::replace(windowsPath.begin(), windowsPath.end(), '\\', '/');
    return driveC_ + windowsPath.substr(2);
  }
  // Runs a Windows program (the gateway, or one of Wine's: "sc.exe").
  static cvtest::RunResult run(const std::string& program, std::vector<std::string> args,
                               const std::string& input = "", std::chrono::milliseconds timeout = 60s) {
    cvtest::ProcessOptions o;
    o.args = std::move(args);
    o.stdinMode = cvtest::StdinMode::Text;
    o.stdinText = input;
    return cvtest::run(program, o, timeout);
  }
  static cvtest::RunResult gateway(std::vector<std::string> args, const std::string& input = "") {
    return run(cvtest::gatewayBinary(), std::move(args), input, 120s);
  }
  cvtest::RunResult install(const cv::Config& cfg) { return gateway({"install", "-"}, cv::encodeInstallToken(cfg)); }
  static std::string log(const cvtest::RunResult& r) { return cvtest::stripTimestamps(r.err); }

  static ScStatus query() {
    auto r = run("sc.exe", {"query", kService});
    ScStatus s;
    s.text = r.out + r.err;
    s.installed = r.status.code == 0;
    s.state = field(s.text, "STATE");
    s.win32ExitCode = field(s.text, "WIN32_EXIT_CODE");
    s.serviceExitCode = field(s.text, "SERVICE_EXIT_CODE");
    return s;
  }
  static bool waitForState(int state, std::chrono::milliseconds timeout = 40s) {
    return cvtest::eventually([&] { return query().state == state; }, timeout);
  }
  // The values under a registry key (not its subkeys), by name: "REG_DWORD 0x10".
  static std::map<std::string, std::string> registry(const std::string& key) {
    std::istringstream out(run("reg.exe", {"query", key}).out);
    std::map<std::string, std::string> values;
    static const std::regex value(R"( {4}(\S.*?) {4}(REG_\w+) {4}(.*?)\r?)");
    int headers = 0;
    std::smatch m;
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("HKEY_") && ++headers > 1) break;
      if (std::regex_match(line, m, value)) values[m[1]] = m[2].str() + " " + m[3].str();
    }
    return values;
  }
  // The service's status through its pipe, read by Wine's cmd.exe.
  static std::string snapshotText() {
    return run("cmd.exe", {"/c", "type", R"(\\.\pipe\corvellan-gateway-status)"}).out;
  }
  // Empty when there is none (yet).
  static cv::serviceSnapshot snapshot() {
    cv::serviceSnapshot s;
    if (cv::decodeServiceSnapshot(snapshotText(), s)) return {};
    return s;
  }
  // Sets a list of ASCII texts (REG_MULTI_SZ) with empty ones among them,
  // which reg.exe cannot write, through a registry file.
  static void setTextList(const std::string& key, const std::string& name, const std::vector<std::string>& texts) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const auto& text : texts) {
      for (char c : text + '\0') hex += {digits[(c >> 4) & 15], digits[c & 15], ','};
    }
    cvtest::TempDir dir;
    const std::string file =
        dir.write("value.reg", "REGEDIT4\r\n\r\n[" + key + "]\r\n\"" + name + "\"=hex(7):" + hex + "00\r\n");
    auto r = run("regedit.exe", {"/s", cvtest::gatewayPath(file)});
    EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  }
  std::string serviceLog() const { return cvtest::stripTimestamps(readFile(hostPath(kLog))); }
  bool serviceLogHas(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    return cvtest::eventually([&] { return serviceLog().find(text) != std::string::npos; }, timeout);
  }

  // Wine keeps no owner on files: it names the Linux user as the owner of
  // the data folder that an install made, and a later install refuses that
  // folder as another user's. The folder goes before the next install (an
  // install that finds it: AnInstallOverTheDataFolderOfAnEarlierOneKeepsIt).
  void forgetDataFolder() {
    std::error_code ec;
    fs::remove_all(hostPath(kDataDir), ec);
  }
  // No service and no folders of it, whatever a test left (a data folder
  // would be refused, see above), and not what uninstall leaves for the
  // next restart.
  void removeService() {
    if (query().installed) {
      run("sc.exe", {"stop", kService});
      waitForState(1, 40s);
      run("sc.exe", {"delete", kService});
    }
    run("reg.exe", {"delete", kSessionManager, "/v", "PendingFileRenameOperations", "/f"});
    forgetDataFolder();
    std::error_code ec;
    fs::remove_all(hostPath(kProgramDir), ec);
  }

  std::string driveC_;
  cvsim::CloudSim sim;
  std::unique_ptr<cvtest::TcpServer> echo = cvtest::echoServer();
};

TEST_F(WindowsService, InstallWithATokenArgumentStartsTheServiceWhichConnectsUntilTheServerRemovesIt) {
  const cv::Config cfg = code();
  auto r = gateway({"install", cv::encodeInstallToken(cfg)});
  ASSERT_EQ(r.status.code, 0) << r.err;
  const std::string server = "127.0.0.1:" + std::to_string(sim.port());
  EXPECT_EQ(log(r).rfind("Note: other users of this machine can see a token given as an argument", 0), 0u) << log(r);
  EXPECT_NE(log(r).find("\nInstalling gateway \"site-a\" for the corvellan server " + server + ".\nChecking the "
                        "connection to " + server + "...\n"),
            std::string::npos)
      << log(r);
  EXPECT_NE(log(r).find("Installed the \"corvellan-gateway\" service. Configuration: " + kConfig + "\nThe gateway is "
                        "connected. corvellan can now use it for connections. Logs: " + kLog + "\n"),
            std::string::npos)
      << log(r);

  // The registration, as the service control manager keeps it.
  auto values = registry(kServiceKey);
  EXPECT_EQ(values["Type"], "REG_DWORD 0x10");  // a process of its own
  EXPECT_EQ(values["Start"], "REG_DWORD 0x2");  // automatic
  EXPECT_EQ(values["ImagePath"], "REG_SZ \"" + kInstalled + "\" -config " + kConfig);
  EXPECT_EQ(values["DisplayName"], "REG_SZ corvellan Secure Gateway");
  EXPECT_EQ(values["ObjectName"], "REG_SZ LocalSystem");
  EXPECT_NE(values["Description"].find(kConfig), std::string::npos) << values["Description"];

  ScStatus s = query();
  EXPECT_EQ(s.state, 4) << s.text;
  EXPECT_EQ(readFile(hostPath(kConfig)), cv::configFileText(cfg));
  EXPECT_TRUE(fs::exists(hostPath(kInstalled)));
  auto reg = sim.waitForRegister(1s);
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find("\"tunnelId\":\"site-a\""), std::string::npos);
  EXPECT_NE(serviceLog().find("Running as the Windows service \"corvellan-gateway\" with config " + kConfig + "\n"),
            std::string::npos)
      << serviceLog();
  EXPECT_NE(serviceLog().find("Registration sent"), std::string::npos) << serviceLog();

  // The status pipe: the gateway's state, never the key.
  ASSERT_TRUE(cvtest::eventually([&] { return snapshot().State == "connected"; }, 20s)) << snapshotText();
  const std::string snapshotJson = snapshotText();
  cv::serviceSnapshot snap = snapshot();
  EXPECT_TRUE(snap.Installed && snap.Running);
  EXPECT_EQ(snap.TunnelID, "site-a");
  EXPECT_EQ(snap.Targets, cfg.Targets);
  ASSERT_FALSE(snap.Logs.empty());
  EXPECT_NE(snap.Logs.front().find("Running as the Windows service \"corvellan-gateway\" with config " + kConfig),
            std::string::npos)
      << snap.Logs.front();
  for (const auto& text : {serviceLog(), r.err, values["ImagePath"], values["Description"], snapshotJson}) {
    EXPECT_EQ(text.find("demo-key"), std::string::npos) << text;
  }

  // The server removes the gateway: the service ends for good, with the
  // hint how to remove it from the machine.
  const size_t connections = sim.controls().size();
  sim.control().close(4001);
  EXPECT_TRUE(serviceLogHas("To remove it from this machine, run in PowerShell as administrator: & \"" + kInstalled +
                            "\" uninstall"))
      << serviceLog();
  EXPECT_TRUE(serviceLogHas("The Windows service stopped because corvellan removed the gateway.\n")) << serviceLog();
  ASSERT_TRUE(waitForState(1)) << query().text;
  s = query();
  EXPECT_EQ(s.win32ExitCode, 0) << s.text;
  EXPECT_EQ(s.serviceExitCode, 0) << s.text;
  EXPECT_EQ(sim.controls().size(), connections);
}

// Restarts after 5, 30 and 60 seconds, the count reset after a day: the
// value the service control manager stores (the reset period, two empty
// text offsets, the number of actions, their offset, then type and delay of
// each).
TEST_F(WindowsService, TheServiceIsRestartedAfterFailures) {
  ASSERT_EQ(install(code()).status.code, 0);
  const std::string actions = registry(kServiceKey)["FailureActions"];
  if (actions.empty()) {
    GTEST_SKIP() << "not checked under Wine: its service control manager keeps no failure actions (restart after 5, "
                    "30 and 60 seconds)";
  }
  EXPECT_EQ(actions, "REG_BINARY 80510100000000000000000003000000140000000100000088130000010000003075000001000000"
                     "60EA0000");
}

// The data folder is the administrators' (owner and access list): an
// install finds it so and keeps it.
TEST_F(WindowsService, AnInstallOverTheDataFolderOfAnEarlierOneKeepsIt) {
  ASSERT_EQ(install(code("site-a")).status.code, 0);
  if (getxattr(hostPath(kDataDir).c_str(), "user.wine.sd", nullptr, 0) < 0) {
    GTEST_SKIP() << "not checked under Wine: it keeps no owner or access list on files, so the data folder's owner "
                    "(the Administrators group) and access rule are not shown, and a second install over the folder "
                    "refuses it as another user's";
  }
  auto again = install(code("site-b"));
  ASSERT_EQ(again.status.code, 0) << again.err;
  EXPECT_EQ(readFile(hostPath(kConfig)), cv::configFileText(code("site-b")));
}

TEST_F(WindowsService, InstallFromStandardInputOverARunningServiceUpdatesItAndStopEndsItCleanly) {
  auto first = install(code("site-a"));
  ASSERT_EQ(first.status.code, 0) << first.err;
  ASSERT_TRUE(sim.waitForRegister(20s));
  EXPECT_EQ(log(first).find("Note: other users"), std::string::npos) << log(first);

  forgetDataFolder();
  auto again = install(code("site-b"));
  ASSERT_EQ(again.status.code, 0) << again.err;
  EXPECT_NE(log(again).find("The gateway is connected."), std::string::npos) << log(again);
  auto reg = sim.waitForRegister(20s, 2);
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find("\"tunnelId\":\"site-b\""), std::string::npos);
  auto controls = sim.controls();
  for (size_t i = 0; i + 1 < controls.size(); ++i) EXPECT_TRUE(controls[i].ended) << i;
  EXPECT_EQ(readFile(hostPath(kConfig)), cv::configFileText(code("site-b")));
  // An updated registration has both paths in quotes.
  EXPECT_EQ(registry(kServiceKey)["ImagePath"], "REG_SZ \"" + kInstalled + "\" -config \"" + kConfig + "\"");
  EXPECT_EQ(query().state, 4);
  EXPECT_TRUE(cvtest::eventually([&] { return snapshot().TunnelID == "site-b"; }, 20s)) << snapshotText();

  auto stop = run("sc.exe", {"stop", kService});
  EXPECT_EQ(stop.status.code, 0) << stop.out << stop.err;
  ASSERT_TRUE(waitForState(1)) << query().text;
  ScStatus s = query();
  EXPECT_EQ(s.win32ExitCode, 0) << s.text;
  EXPECT_EQ(s.serviceExitCode, 0) << s.text;
  EXPECT_TRUE(serviceLogHas("The Windows service stopped.\n"));
  const std::string text = serviceLog();
  EXPECT_EQ(text.substr(text.size() - std::min<size_t>(text.size(), 29)), "The Windows service stopped.\n") << text;
  EXPECT_TRUE(cvtest::eventually([&] { return sim.controls().back().ended; }, 10s));
}

TEST_F(WindowsService, AFirstConnectionThatFailsIsReportedAndAnUnusableConfigurationEndsWithItsOwnCode) {
  // The install's own server check passes; the service's connection is refused.
  sim.setControlAttempts({cvsim::Attempt::accept(), cvsim::Attempt::reject(503)});
  auto r = install(code());
  ASSERT_EQ(r.status.code, 0) << r.err;
  const std::string refused = "\nThe service runs but cannot connect yet: 127.0.0.1:" + std::to_string(sim.port()) +
                              " answered HTTP 503 instead of accepting the gateway connection. Check the server URL. "
                              "A proxy or firewall between this machine and corvellan can also cause this. Logs: " +
                              kLog + "\n";
  EXPECT_TRUE(log(r).ends_with(refused)) << log(r);

  ASSERT_EQ(run("sc.exe", {"stop", kService}).status.code, 0);
  ASSERT_TRUE(waitForState(1)) << query().text;
  std::ofstream(hostPath(kConfig), std::ios::trunc) << "tunnel_id: [";
  run("sc.exe", {"start", kService});
  EXPECT_TRUE(serviceLogHas("Run the install command from corvellan again to repair the configuration.\n"))
      << serviceLog();
  ASSERT_TRUE(waitForState(1)) << query().text;
  ScStatus s = query();
  EXPECT_EQ(s.win32ExitCode, 1066) << s.text;  // ERROR_SERVICE_SPECIFIC_ERROR
  EXPECT_EQ(s.serviceExitCode, 1) << s.text;

  // Installing again repairs it.
  forgetDataFolder();
  auto repaired = install(code());
  ASSERT_EQ(repaired.status.code, 0) << repaired.err;
  EXPECT_NE(log(repaired).find("The gateway is connected."), std::string::npos) << log(repaired);
  EXPECT_EQ(query().state, 4);
}

TEST_F(WindowsService, UninstallRemovesTheServiceAndItsFoldersOrLeavesTheRunningProgramForTheRestart) {
  const std::string notInstalled = "Not uninstalled: the \"corvellan-gateway\" service is not installed\n";
  auto none = gateway({"uninstall"});
  EXPECT_EQ(none.status.code, 1);
  EXPECT_EQ(log(none), notInstalled);

  // From the installed program, as the removal hint says: the running
  // program and its folder go at the next restart.
  ASSERT_EQ(install(code()).status.code, 0);
  ASSERT_TRUE(sim.waitForRegister(20s));
  auto removed = run(kInstalled, {"uninstall"}, "", 120s);
  EXPECT_EQ(removed.status.code, 0) << removed.err;
  EXPECT_EQ(log(removed), kProgramDir + " is removed at the next restart of this machine, because this program runs "
                          "from there.\nRemoved the \"corvellan-gateway\" service, its program and its "
                          "configuration.\n");
  EXPECT_FALSE(query().installed) << query().text;
  EXPECT_TRUE(registry(kServiceKey).empty());
  EXPECT_FALSE(fs::exists(hostPath(kDataDir)));
  const std::string pending = registry(kSessionManager)["PendingFileRenameOperations"];
  EXPECT_NE(pending.find(kInstalled), std::string::npos) << pending;
  EXPECT_NE(pending.find(kProgramDir + R"(\0)"), std::string::npos) << pending;
  EXPECT_TRUE(cvtest::eventually([&] { return sim.controls().back().ended; }, 10s));

  // Installed again before that restart: the new program stays then, and
  // what else the restart is to delete or rename too.
  setTextList(kSessionManager, "PendingFileRenameOperations",
              {R"(\??\C:\keep.txt)", "", R"(\??\)" + kInstalled, "", R"(\??\C:\a)", R"(\??\C:\b)",
               R"(\??\)" + kProgramDir, ""});
  ASSERT_EQ(install(code()).status.code, 0);
  EXPECT_EQ(registry(kSessionManager)["PendingFileRenameOperations"],
            R"(REG_MULTI_SZ \??\C:\keep.txt\0\0\??\C:\a\0\??\C:\b)");

  // From another copy everything goes at once.
  auto all = gateway({"uninstall"});
  EXPECT_EQ(all.status.code, 0) << all.err;
  EXPECT_EQ(log(all), "Removed the \"corvellan-gateway\" service, its program and its configuration.\n");
  EXPECT_FALSE(query().installed) << query().text;
  EXPECT_FALSE(fs::exists(hostPath(kDataDir)));
  EXPECT_FALSE(fs::exists(hostPath(kProgramDir)));

  auto twice = gateway({"uninstall"});
  EXPECT_EQ(twice.status.code, 1);
  EXPECT_EQ(log(twice), notInstalled);
}

}  // namespace
