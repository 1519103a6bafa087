// Long run, outside the default test run (scripts/soak.sh starts it): tunnels
// open and close for ten minutes (SOAK_SECONDS overrides) while the gateway's
// resident memory and descriptor count are sampled. Both must stay flat.
#include "cloudsim/cloudsim.h"
#include "support/gateway_run.h"
#include "support/procfs.h"
#include "support/targets.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Soak, DISABLED_TunnelsOpenAndCloseWithFlatMemoryAndDescriptors) {
  const char* env = std::getenv("SOAK_SECONDS");
  const auto length = std::chrono::seconds(env ? std::atoi(env) : 600);
  const auto warmUp = std::min<std::chrono::seconds>(60s, length / 5);

  cvtest::TempDir dir;
  cvsim::CloudSim sim;
  ASSERT_FALSE(sim.start());
  auto echo = cvtest::echoServer();
  cvtest::GatewayConfig c;
  c.serverUrl = sim.url();
  c.targets = {{"echo", echo->addr()}};
  cvtest::GatewayProcess gw(dir, c);
  ASSERT_TRUE(sim.waitForRegister(10s));
  std::this_thread::sleep_for(2s);  // the first reachability report is done
  const int pid = gw.process().pid();
  const int restingFds = cvtest::openFds(pid);

  long warmKiB = -1, lastKiB = -1;
  int tunnels = 0, failures = 0;
  const std::string payload(4096, 'p');
  auto start = Clock::now(), nextSample = start;
  std::printf("%8s %9s %9s %6s\n", "seconds", "tunnels", "rss KiB", "fds");
  while (Clock::now() - start < length) {
    // A batch of tunnels at once; half end from the server with a close
    // frame, half by a cut connection.
    std::vector<cvsim::Peer> batch;
    for (int i = 0; i < 20; i++) batch.push_back(sim.waitForData(sim.openTunnel("echo", false), 10s));
    for (size_t i = 0; i < batch.size(); i++) {
      if (!batch[i]) {
        failures++;
        continue;
      }
      batch[i].sendBinary(payload);
      if (batch[i].readBytes(payload.size(), 10s) != payload) failures++;
      if (i % 2) batch[i].close(1000);
      else batch[i].cut();
      tunnels++;
    }
    if (Clock::now() >= nextSample) {
      long kib = cvtest::residentKiB(pid);
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
      std::printf("%8lld %9d %9ld %6d\n", static_cast<long long>(secs), tunnels, kib, cvtest::openFds(pid));
      std::fflush(stdout);
      if (warmKiB < 0 && Clock::now() - start >= warmUp) warmKiB = kib;
      lastKiB = kib;
      nextSample += 30s;
    }
  }
  EXPECT_EQ(failures, 0);
  ASSERT_GE(warmKiB, 0);
  // Flat: after the warm-up, growth stays within allocator noise.
  EXPECT_LT(lastKiB - warmKiB, 2048) << "from " << warmKiB << " KiB to " << lastKiB << " KiB";
  bool back = false;
  for (int i = 0; i < 100 && !back; i++, std::this_thread::sleep_for(100ms)) back = cvtest::openFds(pid) == restingFds;
  EXPECT_TRUE(back) << cvtest::openFds(pid) << " descriptors open, " << restingFds << " at rest";
}

}  // namespace
