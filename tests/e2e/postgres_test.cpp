// A real client/server protocol through a tunnel: psql against a throwaway
// PostgreSQL cluster, reached through the simulator's exposed target port.
#include "cloudsim/cloudsim.h"
#include "support/gateway_run.h"
#include "support/targets.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The trailing slash matters, because program names are appended to this directly.
const std::string kBin = "/usr/lib/postgresql/15/bin/";

// Runs a command as the postgres user (the server refuses to run as root).
cvtest::RunResult asPostgres(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
  cvtest::ProcessOptions o;
  // The "--" ends runuser's own options, so flags such as -D reach the command instead.
  o.args = {"-u", "postgres", "--"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return cvtest::run("/usr/sbin/runuser", o, limit);
}

TEST(Postgres, PsqlQueryThroughATunnel) {
  // Root is needed for both the chown and runuser below.
  if (!fs::exists(kBin + "initdb") || geteuid() != 0) GTEST_SKIP() << "PostgreSQL 15 and root are needed";
  cvtest::TempDir dir;
  std::string data = dir.path() + "/pg";
  fs::create_directory(data);
  // Runs after the directory is made, so that initdb, running as postgres, can enter the temporary
  // directory and write the cluster.
  ASSERT_EQ(std::system(("chown -R postgres:postgres " + dir.path()).c_str()), 0);
  auto init = asPostgres({kBin + "initdb", "-D", data, "--auth=trust", "-U", "postgres"});
  ASSERT_EQ(init.status.code, 0) << init.out << init.err;
  int port;
  { port = cvtest::echoServer()->port(); }  // a port that is free now
  // With -w, pg_ctl returns only once the server is up or the wait fails. The -k option puts the
  // Unix socket in the data directory, which postgres owns.
  auto start = asPostgres({kBin + "pg_ctl", "-D", data, "-w", "-l", data + "/server.log", "-o",
                           "-p " + std::to_string(port) + " -k " + data + " -c listen_addresses=127.0.0.1", "start"});
  ASSERT_EQ(start.status.code, 0) << start.out << start.err;
  // Stops the server even when a later ASSERT returns early. Declared after dir, it is destroyed
  // before it, while the data directory still stands.
  struct Stop {
    std::string data;
    ~Stop() { asPostgres({kBin + "pg_ctl", "-D", data, "-m", "immediate", "stop"}); }
  } stop{data};

  cvsim::CloudSim sim;
  cvsim::Options o;
  o.exposeTargets = true;
  ASSERT_FALSE(sim.start(o));
  cvtest::GatewayConfig c;
  c.serverUrl = sim.url();
  c.targets = {{"postgres_db", "127.0.0.1:" + std::to_string(port)}};
  cvtest::GatewayProcess gw(dir, c);
  int exposed = sim.waitForExposed("postgres_db", 10s);
  ASSERT_GT(exposed, 0);

  cvtest::ProcessOptions q;
  // -A and -t drop alignment, headers and row counts, so each query prints just its value: 42,
  // then 100000.
  q.args = {"-h", "127.0.0.1", "-p", std::to_string(exposed), "-U", "postgres", "-At", "-c",
            "select 40 + 2; select count(*) from generate_series(1, 100000);"};
  auto r = cvtest::run("/usr/bin/psql", q, 30s);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "42\n100000\n");
  EXPECT_TRUE(gw.waitLog("Tunnel established: 127.0.0.1:" + std::to_string(port) + " (tls=false)\n"));
}

}  // namespace
