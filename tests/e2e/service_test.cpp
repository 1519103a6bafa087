// The gateway as a systemd service, against a real systemd on a throwaway
// root: install, the running service, its status socket, stop, removal by
// the server, updates and uninstall. The cloud simulator runs in the test
// and shares the network with the root.
#include "cloudsim/cloudsim.h"
#include "config/config.h"
#include "service/statussocket.h"
#include "service/token.h"
#include "support/eventually.h"
#include "support/gateway_run.h"
#include "support/setup_client.h"
#include "support/systemd.h"
#include "support/targets.h"

#include <boost/json.hpp>
#include <dirent.h>
#include <set>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using cvtest::readFile;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// kProgram is where the test puts the binary, kInstalled where the install command copies it. All
// these paths are inside the root; a check from the test's side has to go through root.hostPath().
const std::string kProgram = "/usr/local/bin/corvellan-gateway";
const std::string kInstalled = "/opt/corvellan-gateway/corvellan-gateway";
const std::string kDataDir = "/var/lib/corvellan-gateway";
const std::string kConfig = kDataDir + "/config.yaml";
const std::string kLog = kDataDir + "/gateway.log";
const std::string kUnitFile = "/etc/systemd/system/corvellan-gateway.service";
const std::string kUnit = "corvellan-gateway.service";

// The defaults stand for a path that cannot be examined. They differ from the owner 0 and the
// modes that the tests expect, so a missing file fails those checks.
struct Stat {
  uid_t uid = 99;
  mode_t mode = 0;
};
Stat statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
  // with 0755 also fails when one of these is set.
  return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sim.start());
    // The program is only copied in, not installed, so each test starts on a root without the
    // service and chooses its own first step.
    root.copyIn(GATEWAY_BINARY, kProgram, 0755);
  }

  // The configuration that an install token carries. Its target is the echo server of this test,
  // and the tunnel id is a parameter so that two installs can be told apart in the registrations
  // and in the file.
  cv::Config code(const std::string& tunnelId = "site-a") {
    return cv::Config{tunnelId, sim.url(), "demo-key", {{"db", echo->addr()}}, false};
  }
  cvtest::RunResult install(const cv::Config& cfg) {
    // The "-" makes the program read the token from standard input. The token contains the API
    // key, which would otherwise show up in the command line that a test searches for it.
    return root.run({kProgram, "install", "-"}, cv::encodeInstallToken(cfg), 120s);
  }
  // A configuration path for a setup page inside, in a folder made now.
  std::string setupConfig() {
    // mktemp prints the folder with a line end, which is cut off before the file name is added.
    // The file itself is not created, so the setup program starts without a configuration of its
    // own.
    std::string folder = root.run({"mktemp", "-d"}).out;
    return folder.substr(0, folder.find('\n')) + "/config.yaml";
  }
  std::string log(const cvtest::RunResult& r) { return cvtest::stripTimestamps(r.err); }
  std::string show(const std::string& property) {
    std::string v = root.run({"systemctl", "show", "-p", property, "--value", kUnit}).out;
    return v.substr(0, v.find('\n'));
  }
  bool serviceLogHas(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    // The log is read from outside the root while the service may still be writing to it, hence
    // the polling.
    return cvtest::eventually([&] { return readFile(root.hostPath(kLog)).find(text) != std::string::npos; }, timeout);
  }
  cv::serviceSnapshot snapshot() {
    cv::serviceSnapshot s;
    // A failed read marks the test as failed even when a poll would try again, so this is for
    // moments when the service is expected to be up. The result is then a default snapshot.
    EXPECT_TRUE(cv::readSnapshotFrom(root.hostPath("/run/corvellan-gateway/status.sock"), s));
    return s;
  }
  // The command lines of every process inside the root.
  std::string commandLines() {
    std::string all;
    for (pid_t pid : root.processes()) {
      // The arguments in cmdline are separated by zero bytes. A search for text inside one
      // argument, such as the key, still finds it.
      std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
      all += cmd + "\n";
    }
    return all;
  }

  // The root is declared last and so destroyed first, before the echo server and the simulator
  // that the service inside it connects to.
  cvsim::CloudSim sim;
  std::unique_ptr<cvtest::TcpServer> echo = cvtest::echoServer();
  cvtest::SystemdRoot root;
};

TEST_F(Service, InstallStartsTheServiceWhichReportsUntilTheServerRemovesIt) {
  const cv::Config cfg = code();
  auto r = install(cfg);
  ASSERT_EQ(r.status.code, 0) << r.err << root.journal(kUnit);
  // The program's messages name the server as host and port, without the scheme of sim.url().
  const std::string server = "127.0.0.1:" + std::to_string(sim.port());
  // rfind with position 0 matches at the very start or not at all, so this is a "starts with"
  // check: nothing may be logged before these lines.
  EXPECT_EQ(log(r).rfind("Installing gateway \"site-a\" for the corvellan server " + server + ".\nChecking the "
                         "connection to " + server + "...\n",
                         0),
            0u)
      << log(r);
  EXPECT_NE(log(r).find("Installed the \"corvellan-gateway\" service. Configuration: " + kConfig + "\nThe gateway is "
                        "connected. corvellan can now use it for connections. Logs: " + kLog + "\n"),
            std::string::npos)
      << log(r);

  // Program, folders and configuration: root's, the data private.
  EXPECT_EQ(statOf(root.hostPath(kInstalled)).mode, 0755u);
  EXPECT_EQ(statOf(root.hostPath(kDataDir)).uid, 0u);
  EXPECT_EQ(statOf(root.hostPath(kDataDir)).mode, 0700u);
  // The file holds the API key in plain text, so its owner alone may read it.
  EXPECT_EQ(statOf(root.hostPath(kConfig)).mode, 0600u);
  EXPECT_EQ(readFile(root.hostPath(kConfig)), cv::configFileText(cfg));
  auto verify = root.run({"systemd-analyze", "verify", kUnitFile});
  EXPECT_EQ(verify.status.code, 0) << verify.out << verify.err;
  EXPECT_EQ(root.unitState(kUnit), "active");
  // One second is enough, because the install has just reported that the gateway is connected.
  EXPECT_NE(sim.waitForRegister(1s)->find("\"tunnelId\":\"site-a\""), std::string::npos);

  // The status socket: the gateway's state, never the key.
  ASSERT_TRUE(cvtest::eventually([&] { return snapshot().State == "connected"; }, 10s));
  // Taken once after the wait, so that the checks below look at a single state and not at several
  // moments.
  cv::serviceSnapshot s = snapshot();
  EXPECT_TRUE(s.Installed && s.Running);
  EXPECT_EQ(s.TunnelID, "site-a");
  EXPECT_EQ(s.Targets, cfg.Targets);
  ASSERT_FALSE(s.Logs.empty());
  EXPECT_NE(s.Logs.front().find("Running as the systemd service \"corvellan-gateway\" with config " + kConfig),
            std::string::npos)
      << s.Logs.front();
  // Connecting to a Unix socket needs write permission, so 0666 opens the state to every local
  // user. That is why the snapshot must not contain the key.
  EXPECT_EQ(statOf(root.hostPath("/run/corvellan-gateway/status.sock")).mode, 0666u);
  EXPECT_EQ(show("StatusText").rfind("Connected to " + server, 0), 0u) << show("StatusText");
  // The key is in the configuration alone.
  for (const auto& text : {encodeServiceSnapshot(s), readFile(root.hostPath(kUnitFile)),
                           readFile(root.hostPath(kLog)), commandLines(), r.err}) {
    // The texts searched are the snapshot, the unit file, the service's log, the command lines of
    // the processes in the root and the output of the install. The configuration file is left out,
    // since it has to hold the key.
    EXPECT_EQ(text.find("demo-key"), std::string::npos) << text;
  }

  // The server drops the connection: the snapshot follows the state.
  sim.control().cut();
  // The 2 asks for the second registration. The first one came from the start of the service and
  // would satisfy the wait at once.
  ASSERT_TRUE(sim.waitForRegister(20s, 2));
  // Registering and updating the snapshot are separate steps in another process, so the state may
  // follow a moment later.
  EXPECT_TRUE(cvtest::eventually([&] { return snapshot().State == "connected"; }, 10s));

  // The server removes the gateway: the service ends for good, exit code 0.
  const size_t connections = sim.controls().size();
  // Close code 4001 is how the server tells the gateway that it was removed. After the plain cut
  // above the gateway connected again; after this it must not.
  sim.control().close(4001);
  EXPECT_TRUE(root.waitForUnitState(kUnit, "inactive", 15s)) << root.unitState(kUnit);
  EXPECT_TRUE(serviceLogHas("The systemd service stopped because corvellan removed the gateway.\n"));
  // The unit has to end as "inactive" with code 0, because an error code would show as "failed"
  // and could make systemd start it again.
  EXPECT_EQ(show("ExecMainStatus"), "0");
  std::this_thread::sleep_for(6s);  // longer than the restart delay
  EXPECT_EQ(root.unitState(kUnit), "inactive");
  // The count also catches a gateway that came back for a moment and ended again, which the unit
  // state alone would not show.
  EXPECT_EQ(sim.controls().size(), connections);
}

TEST_F(Service, InstallOverARunningServiceReplacesItAndStopEndsItCleanly) {
  ASSERT_EQ(install(code("site-a")).status.code, 0);
  ASSERT_TRUE(sim.waitForRegister(10s));
  // Kept to show later that the second install started a new process and did not leave the old one
  // running.
  const std::string firstPid = show("MainPID");

  auto again = install(code("site-b"));
  ASSERT_EQ(again.status.code, 0) << again.err;
  EXPECT_NE(log(again).find("The gateway is connected."), std::string::npos) << log(again);
  // Waits for the second registration, since the first one still carries site-a.
  auto reg = sim.waitForRegister(10s, 2);
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find("\"tunnelId\":\"site-b\""), std::string::npos);
  // The old connection must be over, or two gateways would be connected side by side.
  EXPECT_TRUE(sim.controls()[0].ended);
  EXPECT_NE(show("MainPID"), firstPid);
  EXPECT_NE(readFile(root.hostPath(kConfig)).find("site-b"), std::string::npos);

  ASSERT_EQ(root.run({"systemctl", "stop", kUnit}).status.code, 0);
  // systemctl stop returns when the stop job is done, so the state can be read without polling.
  EXPECT_EQ(root.unitState(kUnit), "inactive");
  EXPECT_EQ(show("ExecMainStatus"), "0");
  EXPECT_TRUE(serviceLogHas("The systemd service stopped.\n"));
  // The simulator learns of the closed connection in its own time, so this check polls although
  // the unit has already stopped.
  EXPECT_TRUE(cvtest::eventually([&] { return sim.controls()[1].ended; }, 5s));
}

// The journal has the gateway's entries, each once and stamped by the
// journal alone; systemctl reload applies a changed configuration without
// ending the service, and one it cannot use leaves the gateway running.
TEST_F(Service, TheJournalHasTheLogAndReloadAppliesTheChangedConfiguration) {
  ASSERT_EQ(install(code("site-a")).status.code, 0);
  ASSERT_TRUE(sim.waitForRegister(10s));
  const std::string pid = show("MainPID");
  auto reload = [&] {
    auto r = root.run({"systemctl", "reload", kUnit});
    EXPECT_EQ(r.status.code, 0) << r.err << root.journal(kUnit);
  };

  root.writeFile(kConfig, cv::configFileText(code("site-b")), 0600);
  reload();
  auto reg = sim.waitForRegister(20s, 2);
  ASSERT_TRUE(reg) << readFile(root.hostPath(kLog));
  EXPECT_NE(reg->find("\"tunnelId\":\"site-b\""), std::string::npos);
  EXPECT_TRUE(serviceLogHas("Reloading the configuration (SIGHUP).\n"));
  EXPECT_TRUE(serviceLogHas("Restarting the gateway with config " + kConfig + "\n"));
  EXPECT_TRUE(cvtest::eventually([&] { return snapshot().TunnelID == "site-b"; }, 10s));

  // A configuration the service cannot use: said, and the gateway goes on.
  const size_t connections = sim.controls().size();
  root.writeFile(kConfig, "tunnel_id: [", 0600);
  reload();
  EXPECT_TRUE(serviceLogHas("The gateway keeps running with the configuration it had.\n"));
  EXPECT_TRUE(serviceLogHas("Run the install command from corvellan again to repair the configuration.\n"));
  // The same configuration again: nothing to restart.
  root.writeFile(kConfig, cv::configFileText(code("site-b")), 0600);
  reload();
  EXPECT_TRUE(serviceLogHas("The configuration is unchanged: the gateway keeps running with config " + kConfig + "\n"));
  EXPECT_EQ(root.unitState(kUnit), "active");
  EXPECT_EQ(show("MainPID"), pid);
  EXPECT_EQ(sim.controls().size(), connections) << readFile(root.hostPath(kLog));
  EXPECT_FALSE(sim.controls().back().ended);
  EXPECT_EQ(snapshot().State, "connected");

  // Each line of the file is in the journal as often, without the file's
  // stamp; the journal's own lines are systemd's.
  std::string differs;
  EXPECT_TRUE(cvtest::eventually(
      [&] {
        const std::string journal = "\n" + root.journal(kUnit);
        const std::string file = cvtest::stripTimestamps(readFile(root.hostPath(kLog)));
        auto count = [](const std::string& text, const std::string& line) {
          size_t n = 0;
          for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
          return n;
        };
        differs.clear();
        for (size_t from = 0, nl; (nl = file.find('\n', from)) != std::string::npos; from = nl + 1) {
          const std::string line = "\n" + file.substr(from, nl - from + 1);
          if (count(journal, line) != count("\n" + file, line)) differs += line;
        }
        return !file.empty() && differs.empty();
      },
      10s))
      << "lines not in the journal as often as in the file:" << differs << "\njournal:\n" << root.journal(kUnit);
}

TEST_F(Service, AFirstConnectionThatFailsIsReportedAndAnUnusableConfigurationIsNotRestarted) {
  // The install's own server check passes; the service's connection is refused.
  sim.setControlAttempts({cvsim::Attempt::accept(), cvsim::Attempt::reject(503)});
  auto r = install(code());
  // A refused connection does not fail the install: the service is in place, the exit code is 0,
  // and only the message tells of the 503.
  ASSERT_EQ(r.status.code, 0) << r.err;
  const std::string server = "127.0.0.1:" + std::to_string(sim.port());
  EXPECT_NE(log(r).find("\nThe service runs but cannot connect yet: " + server + " answered HTTP 503 instead of "
                        "accepting the gateway connection."),
            std::string::npos)
      << log(r);
  EXPECT_NE(log(r).find(" Logs: " + kLog + "\n"), std::string::npos);

  // The open bracket makes the file invalid YAML, so the program cannot load a configuration at
  // all.
  root.writeFile(kConfig, "tunnel_id: [", 0600);
  // The restart command can report this failure because systemd waits for the service to be ready.
  // With a unit of the simple type it would return before the program had read the file.
  EXPECT_NE(root.run({"systemctl", "restart", kUnit}).status.code, 0);
  EXPECT_TRUE(serviceLogHas("Run the install command from corvellan again to repair the configuration.\n"));
  EXPECT_EQ(show("ExecMainStatus"), "1");
  std::this_thread::sleep_for(6s);  // longer than the restart delay
  EXPECT_EQ(root.unitState(kUnit), "failed");
  // A unit can also end in "failed" after a series of restarts, so the counter is needed to show
  // that there was none.
  EXPECT_EQ(show("NRestarts"), "0");
}

TEST_F(Service, RefusalsAndUninstallLeaveNothingBehind) {
  auto none = root.run({kProgram, "uninstall"});
  EXPECT_EQ(none.status.code, 1);
  EXPECT_EQ(log(none), "Not uninstalled: the \"corvellan-gateway\" service is not installed\n");

  // A data folder that another user made is refused before anything changes.
  ASSERT_EQ(root.run({"install", "-d", "-o", "nobody", "-m", "0755", kDataDir}).status.code, 0);
  auto refused = install(code());
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(log(refused).find("\nNot installed: " + kDataDir + " already exists and belongs to nobody, not to root. "
                              "Delete the folder and run the command again\n"),
            std::string::npos)
      << log(refused);
  // The unit file is missing, so the refusal came before the service was set up.
  EXPECT_FALSE(fs::exists(root.hostPath(kUnitFile)));
  // rmdir removes empty folders only, so its success also shows that the refused install put
  // nothing into this one.
  ASSERT_EQ(root.run({"rmdir", kDataDir}).status.code, 0);

  ASSERT_EQ(install(code()).status.code, 0);
  ASSERT_TRUE(sim.waitForRegister(10s));
  // Removed with the installed program, as the removal hint says.
  auto removed = root.run({kInstalled, "uninstall"}, "", 60s);
  EXPECT_EQ(removed.status.code, 0) << removed.err;
  EXPECT_EQ(log(removed), "Removed the \"corvellan-gateway\" service, its program and its configuration.\n");
  for (const auto& path : {kUnitFile, kDataDir, std::string("/opt/corvellan-gateway"),
                           std::string("/etc/systemd/system/multi-user.target.wants/") + kUnit}) {
    EXPECT_FALSE(fs::exists(root.hostPath(path))) << path;
  }
  // For a unit without a file systemd may give different answers, so the check merely rules out
  // that it still runs.
  EXPECT_NE(root.unitState(kUnit), "active");
  EXPECT_TRUE(cvtest::eventually([&] { return sim.controls()[0].ended; }, 5s));
  auto twice = root.run({kProgram, "uninstall"});
  // A second removal gets the same answer as one on a root that never had the service, so no trace
  // is left that the program takes for an installation.
  EXPECT_EQ(log(twice), "Not uninstalled: the \"corvellan-gateway\" service is not installed\n");
}

// The setup page of a machine with the service shows the service's own
// state, read from its status socket, and its configuration.
TEST_F(Service, TheSetupPageShowsTheInstalledServiceAndItsState) {
  ASSERT_EQ(install(code()).status.code, 0);
  auto setup = root.start({kProgram, "setup", "-config", setupConfig()});
  cvtest::SetupClient client(*setup);
  ASSERT_TRUE(client.open()) << setup->err();
  // Each call asks the page again, so the polls and the comparison after the stop see the current
  // state and not a stored one.
  auto service = [&] { return boost::json::parse(client.api("GET", "/api/state").body).at("service"); };
  ASSERT_TRUE(cvtest::eventually([&] { return service().at("state").as_string() == "connected"; }, 10s))
      << boost::json::serialize(service());
  auto state = boost::json::parse(client.api("GET", "/api/state").body).as_object();
  EXPECT_EQ(state.at("service").at("tunnelId").as_string(), "site-a");
  EXPECT_TRUE(state.at("service").at("running").as_bool());
  EXPECT_FALSE(state.at("service").at("logs").as_array().empty());
  // No configuration file here: the page shows the service's, without a key.
  EXPECT_EQ(state.at("config").at("tunnelId").as_string(), "site-a");
  // The service's configuration does have a key, but the page gets no hint of it.
  EXPECT_EQ(state.at("apiKeyHint").as_string(), "");

  ASSERT_EQ(root.run({"systemctl", "stop", kUnit}).status.code, 0);
  // With the service stopped nothing answers on its socket, so the fields it would fill are empty
  // or null, while "installed" stays true. The comparison is on the serialized text and therefore
  // also fixes the order of the keys.
  EXPECT_EQ(boost::json::serialize(service()),
            R"({"installed":true,"running":false,"state":"stopped","message":"The gateway service is not running.",)"
            R"("tunnelId":"","serverUrl":"","targets":null,"enableScriptRunner":false,"logs":null})");
}

// Connecting with a code on the setup page of a root run: the installation
// runs without a prompt, the page follows its phases, and the program ends
// 8 seconds after the service connected.
TEST_F(Service, ConnectingWithACodeOnTheSetupPageInstallsTheService) {
  auto setup = root.start({kProgram, "setup", "-config", setupConfig()});
  cvtest::SetupClient client(*setup);
  ASSERT_TRUE(client.open()) << setup->err();
  // An answer other than 200 gives an empty phase instead of an exception from the parser, so the
  // polling simply goes on.
  auto phase = [&] {
    auto a = client.api("GET", "/api/state");
    return a.status == 200 ? std::string(boost::json::parse(a.body).at("connect").at("phase").as_string()) : "";
  };
  const std::string token = cv::encodeInstallToken(code());
  // The answer arrives before the installation is done. From here on its progress can be followed
  // through the state alone.
  ASSERT_EQ(client.api("POST", "/api/connect", R"({"token":")" + token + "\"}").body, "{\"ok\":true}\n");
  // Polling may miss a short phase, so the test collects what it sees and asks for just two of
  // them: "installing" and "connected".
  std::set<std::string> seen;
  ASSERT_TRUE(cvtest::eventually(
      [&] {
        seen.insert(phase());
        return seen.count("connected") > 0;
      },
      60s))
      << setup->err();
  EXPECT_TRUE(seen.count("installing")) << "phases seen: " << seen.size();
  EXPECT_EQ(root.unitState(kUnit), "active");
  EXPECT_EQ(readFile(root.hostPath(kConfig)), cv::configFileText(code()));
  for (const auto& e : fs::directory_iterator(root.hostPath("/tmp"))) {
    // The name belongs to the folder in which the configuration is handed to the installation. It
    // has to be gone afterwards, as the configuration includes the key.
    EXPECT_NE(e.path().filename().string().rfind("corvellan-gateway-install-", 0), 0u) << e.path();
  }
  // The wait is longer than the 8 seconds for which the program stays after the connection.
  auto status = setup->wait(15s);
  ASSERT_TRUE(status) << "the setup program did not end after the installation";
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(cvtest::stripTimestamps(setup->err())
                .find("Setup page: installed the \"corvellan-gateway\" service. This window closes in a few seconds."),
            std::string::npos);
  EXPECT_EQ(root.unitState(kUnit), "active");  // the service outlives the page
}

// With the service installed, saving on the setup page installs the new
// configuration into the service.
TEST_F(Service, SavingOnThePageUpdatesTheInstalledService) {
  ASSERT_EQ(install(code("site-a")).status.code, 0);
  const std::string pageConfig = setupConfig();
  auto setup = root.start({kProgram, "setup", "-config", pageConfig});
  cvtest::SetupClient client(*setup);
  ASSERT_TRUE(client.open()) << setup->err();
  const std::string form = R"({"tunnelId":"site-b","serverUrl":")" + sim.url() +
                           R"(","apiKey":"demo-key","targets":[{"name":"db","address":")" + echo->addr() +
                           R"("}],"enableScriptRunner":false})";
  // "installing" tells the page that this save goes through the installation, whereas a save
  // without the service answers with the path of the written file.
  EXPECT_EQ(client.api("POST", "/api/save", form).body, "{\"installing\":true,\"ok\":true}\n");
  // The first registration belongs to the install above, so the second one is the service running
  // with the new configuration.
  auto reg = sim.waitForRegister(60s, 2);
  ASSERT_TRUE(reg) << setup->err();
  EXPECT_NE(reg->find("\"tunnelId\":\"site-b\""), std::string::npos);
  EXPECT_TRUE(setup->wait(30s)) << "the setup program did not end after the update";
  EXPECT_NE(readFile(root.hostPath(kConfig)).find("site-b"), std::string::npos);
  EXPECT_FALSE(fs::exists(root.hostPath(pageConfig)));  // the page itself writes no file
}

}  // namespace
