#include "service/statussocket.h"

#include "base/log.h"
#include "support/procfs.h"
#include "support/process.h"
#include "tunnel/status.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace cv {
namespace {

TEST(ServiceSnapshot, KeysInOrderNullsForEmptyListsAndEscapes) {
  serviceSnapshot s;
  s.Installed = true;
  s.Running = true;
  s.State = "connected";
  s.Message = "Connected to <x> & y";
  s.TunnelID = "site-a";
  s.ServerURL = "wss://10.0.0.5/ws/tunnels";
  // Given out of order on purpose. The keys are written in byte order, where capitals come before
  // small letters, so "DB" precedes "web".
  s.Targets = {{"web", "w:80"}, {"DB", "d:1"}};
  s.EnableScriptRunner = true;
  s.Logs = {"2026/12/15 10:00:00 one"};
  const std::string text = encodeServiceSnapshot(s);
  EXPECT_EQ(text, R"({"installed":true,"running":true,"state":"connected","message":"Connected to \u003cx\u003e \u0026 y",)"
                  R"("tunnelId":"site-a","serverUrl":"wss://10.0.0.5/ws/tunnels","targets":{"DB":"d:1","web":"w:80"},)"
                  R"("enableScriptRunner":true,"logs":["2026/12/15 10:00:00 one"]})");
  serviceSnapshot back;
  ASSERT_FALSE(decodeServiceSnapshot(text, back));
  EXPECT_EQ(back, s);

  EXPECT_EQ(encodeServiceSnapshot({}),
            R"({"installed":false,"running":false,"state":"","message":"","tunnelId":"","serverUrl":"",)"
            R"("targets":null,"enableScriptRunner":false,"logs":null})");
  EXPECT_TRUE(decodeServiceSnapshot("{\"installed\":", back));
}

// Every local user may read the snapshot: it holds no secret.
TEST(ServiceSnapshot, CurrentOneLeavesOutTheKeyTheUrlsUserInformationAndTheRunnerTarget) {
  Config cfg{"site-a", "wss://user:hunter2@h/ws/tunnels", "cvk_secret", {{"db", "d:1"}, {"runner", "127.0.0.1:1"}},
             true};
  logLine("a line for the snapshot");
  serviceSnapshot s = currentServiceSnapshot(cfg);
  EXPECT_EQ(s.ServerURL, "wss://h/ws/tunnels");
  EXPECT_EQ(encodeServiceSnapshot(s).find("hunter2"), std::string::npos);
  EXPECT_EQ(s.Targets, (std::map<std::string, std::string>{{"db", "d:1"}}));
  EXPECT_TRUE(s.Installed && s.Running && s.EnableScriptRunner);
  EXPECT_EQ(s.State, getStatus().State);
  ASSERT_FALSE(s.Logs.empty());
  EXPECT_NE(s.Logs.back().find("a line for the snapshot"), std::string::npos);
  EXPECT_EQ(encodeServiceSnapshot(s).find("cvk_secret"), std::string::npos);
}

// A reloaded configuration shows in the next snapshot, not a second later.
TEST(SharedSnapshot, AReplacedConfigurationShowsAtOnce) {
  setServedConfig(Config{"site-a", "wss://h/ws/tunnels", "cvk_secret", {{"db", "d:1"}}, false});
  SharedSnapshot snapshots;
  auto first = snapshots.next();
  EXPECT_NE(first->find(R"("tunnelId":"site-a")"), std::string::npos) << *first;
  setServedConfig(Config{"site-b", "wss://h/ws/tunnels", "cvk_secret", {{"web", "w:80"}}, false});
  auto second = snapshots.next();  // while `first` is held
  EXPECT_NE(second->find(R"("tunnelId":"site-b","serverUrl":"wss://h/ws/tunnels","targets":{"web":"w:80"})"),
            std::string::npos)
      << *second;
}

// A client that connects and never reads must not hold up the next one.
TEST(StatusSocket, EveryReaderGetsOneSnapshotEvenBesideAStalledOne) {
  cvtest::TempDir dir;
  const std::string path = dir.path() + "/status.sock";
  Config cfg{"site-a", "wss://h/ws/tunnels", "cvk_secret", {{"db", "d:1"}}, false};
  // A large log ring entry makes the snapshot bigger than the socket buffers.
  for (int i = 0; i < 200; i++) logLine(std::string(4000, 'x'));
  ASSERT_FALSE(serveStatusPipe(cfg, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Connecting to a Unix socket on Linux needs write permission, so mode 0666 lets users other
  // than the service's own read the status.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  int stalled = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy adds no terminating zero; the zeroed addr supplies it. The path must be shorter than
  // sun_path, which holds 108 bytes on Linux.
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  serviceSnapshot a, b;
  // `b` is filled on the other thread, so it may be read only after join().
  std::thread other([&] { EXPECT_TRUE(readSnapshotFrom(path, b)); });
  // Returns true on success, unlike the calls that return an Error.
  EXPECT_TRUE(readSnapshotFrom(path, a));
  other.join();
  EXPECT_EQ(a.TunnelID, "site-a");
  EXPECT_EQ(b.Targets, cfg.Targets);
  ::close(stalled);

  serviceSnapshot none;
  EXPECT_FALSE(readSnapshotFrom(dir.path() + "/nobody.sock", none));
}

// Clients that do not read hold their snapshot until the write limit: the
// ones that arrive together hold one between them, not one each.
TEST(StatusSocket, ClientsThatArriveTogetherShareOneSnapshot) {
  cvtest::TempDir dir;
  const std::string path = dir.path() + "/status.sock";
  Config cfg{"site-a", "wss://h/ws/tunnels", "cvk_secret", {{"db", "d:1"}}, false};
  for (int i = 0; i < 300; i++) logLine(std::string(4000, 's'));  // a snapshot of 1.2 MB
  ASSERT_FALSE(serveStatusPipe(cfg, path));
  const int pid = ::getpid();
  const long before = cvtest::residentKiB(pid);
  ASSERT_TRUE(cvtest::resetPeakResident(pid));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  std::vector<int> clients;
  for (int i = 0; i < 40; i++) {
    clients.push_back(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(clients.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // A client's snapshot has been made once its first bytes can be read.
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
  }
  const long grewKiB = cvtest::peakResidentKiB(pid) - before;
  EXPECT_LT(grewKiB, 16 * 1024) << "resident memory grew by " << grewKiB << " KiB for " << clients.size()
                                << " clients";
  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace cv
