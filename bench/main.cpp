// cvbench: measures the real corvellan-gateway binary from both sides (the
// cloud side here, the targets in a child process) and, in the same run, the
// relays people use instead: plain TCP and socat for ws://, stunnel and
// socat's OPENSSL address for wss://. Prints one table.
#include "bench.h"
#include "targets.h"

#include "support/gateway_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {
namespace {

// Runs this same binary again as the target process, which reports its three ports through a pipe;
// the write end of its input stays with the driver until run() ends.
void startTargets(Env& env) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of the processes spawned later. A gateway holding a copy of
  // in[1] would keep the targets' input open after run() closes it.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
  env.targetsPid = spawn({"/proc/self/exe", "--targets"}, in[0], out[1], "");
  // The child has its own copies. If out[1] stayed open here, a child that died before printing
  // would leave fscanf waiting instead of seeing the end of the file.
  close(in[0]);
  close(out[1]);
  env.targetsIn = in[1];
  FILE* f = fdopen(out[0], "r");
  // Blocks until the child has printed its ports, so they are known before the gateway's
  // configuration is written.
  if (std::fscanf(f, "%d %d %d", &env.ports[0], &env.ports[1], &env.ports[2]) != 3) die("target ports");
  std::fclose(f);
}

// Needs the target ports, the cloud side's port and, for wss, the certificates, so it comes after
// all three in run(). It returns only once the gateway has registered.
void startGateway(Env& env) {
  cvtest::GatewayConfig cfg;
  cfg.tunnelId = "bench";
  cfg.serverUrl = std::string(env.opt.wss ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(env.cloud.port()) +
                  "/ws/tunnels";
  cfg.apiKey = "bench-key";
  // These names must match targetName() in relays.cpp, by which connect() asks for a tunnel.
  cfg.targets = {{"sink", "127.0.0.1:" + std::to_string(env.port(Target::sink))},
                 {"source", "127.0.0.1:" + std::to_string(env.port(Target::source))},
                 {"echo", "127.0.0.1:" + std::to_string(env.port(Target::echo))}};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the gateway is spawned to read it.
  std::ofstream(env.dir + "/config.yaml") << cvtest::configYaml(cfg);
  // The gateway trusts the test CA as a user would point it at their own.
  std::vector<std::string> extraEnv;
  if (env.opt.wss) extraEnv.push_back("SSL_CERT_FILE=" + env.certs.ca);
  // Started with the usual default soft limit: the gateway raises it itself.
  env.gatewayPid = spawn({env.opt.gateway, "-config", env.dir + "/config.yaml"}, -1, -1, env.dir + "/gateway.log", 1024,
                         extraEnv);
  if (!env.cloud.waitRegistered(20)) {
    die("the gateway did not register; its log is in " + env.dir + "/gateway.log");
  }
}

// Gives -1 for unlimited and 0 when the process or the line is not there.
long softFileLimit(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      // "Max open files" is 14 characters long, so the first word after it is the soft limit and
      // the next one the hard limit.
      std::istringstream l(line.substr(14));
      std::string soft;
      l >> soft;
      return soft == "unlimited" ? -1 : std::stol(soft);
    }
  }
  return 0;
}

// The names that run() passes to wanted(). "tls" is not among them because parse() turns it into
// "bulk".
constexpr const char* kSections = "idle,rate,bulk,rtt,parallel,setup,syscalls,concurrency";

// Without --only every section runs.
bool wanted(const Options& o, const std::string& section) { return o.only.empty() || listed(o.only, section); }

// Does not return, and parse() relies on that after each bad argument.
void usage() {
  std::fprintf(stderr,
               "usage: cvbench --gateway PATH [--wss] [--quick] [--commit ID] [--bulk-mib N] [--reps N]\n"
               "               [--socat PATH] [--socat-buffer BYTES] [--socat-options ,OPT,OPT] [--stunnel PATH]\n"
               "               [--strace PATH] [--ws-message BYTES] [--rtt N] [--setup N] [--burst-rounds N]\n"
               "               [--syscall-rounds N] [--tunnels N] [--parallel N] [--parallel-mib N]\n"
               "               [--idle-seconds N] [--rate-seconds N] [--dirs up,down]\n"
               "               [--only %s,tls]\n"
               "               [--paths plain,socat,gateway,socat32k,stunnel,socat-tls]\n"
               "--wss: the gateway reaches the cloud side over TLS, and the baselines are stunnel and socat's\n"
               "OPENSSL address (default paths plain,gateway,stunnel,socat-tls; tls names the bulk section).\n"
               "Without it: ws://, baselines socat and plain TCP (default paths plain,socat,gateway,socat32k).\n",
               kSections);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the option's value and moves i past it, so the loop does not read the value as an
    // option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--gateway") o.gateway = next();
    else if (a == "--wss") o.wss = true;
    else if (a == "--socat") o.socat = next();
    else if (a == "--socat-buffer") o.socatBuffer = next();
    else if (a == "--socat-options") o.socatOptions = next();
    else if (a == "--stunnel") o.stunnel = next();
    else if (a == "--strace") o.strace = next();
    else if (a == "--commit") o.commit = next();
    else if (a == "--bulk-mib") o.bulkBytes = std::stoull(next()) << 20;
    else if (a == "--reps") o.reps = std::stoi(next());
    else if (a == "--ws-message") o.wsMessage = std::stoul(next());
    else if (a == "--rtt") o.rttCount = std::stoi(next());
    else if (a == "--setup") o.setupCount = std::stoi(next());
    else if (a == "--burst-rounds") o.burstRounds = std::stoi(next());
    else if (a == "--syscall-rounds") o.syscallRounds = std::stoi(next());
    else if (a == "--tunnels") o.tunnels = std::stoi(next());
    else if (a == "--parallel") o.parallel = std::stoi(next());
    else if (a == "--parallel-mib") o.parallelBytes = std::stoull(next()) << 20;
    else if (a == "--idle-seconds") o.idleSeconds = std::stoi(next());
    else if (a == "--rate-seconds") o.rateSeconds = std::stoi(next());
    else if (a == "--only") o.only = next();
    else if (a == "--paths") o.paths = next();
    else if (a == "--dirs") o.dirs = next();
    else if (a == "--quick") {
      // Arguments apply from left to right: "--quick --reps 3" runs 3 repetitions, "--reps 3
      // --quick" runs 1. The parallel size follows from this bulk size: 256 MiB / 32 is 8 MiB, so
      // the 16 MiB minimum applies unless --parallel-mib is given.
      o.bulkBytes = 256ull << 20;
      o.reps = 1;
      o.rttCount = 2000;
      o.setupCount = 100;
      o.burstRounds = 2;
      o.syscallRounds = 1;
      o.tunnels = 1000;
      o.idleSeconds = 5;
      o.rateSeconds = 3;
    } else usage();
  }
  if (o.gateway.empty()) usage();
  // parallelSection divides kChunk by the message size and uses the product as the pattern's
  // period: a size of 0 would divide by zero, and one above kChunk would give a period of 0. It
  // also needs at least one relay to look at.
  if (o.wsMessage == 0 || o.wsMessage > kChunk || o.parallel < 1) usage();
  if (listed(o.only, "tls")) {
    if (!o.wss) {
      std::fprintf(stderr, "cvbench: --only tls measures the TLS relays beside the gateway over wss://: add --wss\n");
      std::exit(2);
    }
    // "--only rtt,tls" becomes "rtt,tls,bulk", which makes wanted() accept the bulk section.
    o.only += ",bulk";
  }
  // The default depends on --wss, which may come anywhere among the arguments, so it is chosen
  // after the loop.
  if (o.paths.empty()) o.paths = o.wss ? "plain,gateway,stunnel,socat-tls" : "plain,socat,gateway,socat32k";
  for (const char* name : {"stunnel", "socat-tls"}) {
    // These paths need the client TLS context and certificates, which run() prepares only with
    // --wss.
    if (listed(o.paths, name) && !o.wss) {
      std::fprintf(stderr, "cvbench: the %s path is compared with the gateway over wss://: add --wss\n", name);
      std::exit(2);
    }
  }
  // Enough per tunnel that a tunnel's start-up is small beside its run.
  if (o.parallelBytes == 0) o.parallelBytes = std::max<uint64_t>(o.bulkBytes / 32, 16ull << 20);
  return o;
}

int run(int argc, char** argv) {
  Env env;
  env.opt = parse(argc, argv);
  if (raiseFileLimit() < 2 * env.opt.tunnels / 2 + 100) {
    std::fprintf(stderr, "cvbench: the open-file limit is too low for %d tunnels\n", env.opt.tunnels);
  }
  char started[64];
  std::time_t now = std::time(nullptr);
  std::strftime(started, sizeof started, "%Y-%m-%d %H:%M %Z", std::localtime(&now));

  // mkdtemp writes the name it chose into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/cvbench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  env.dir = tmpl;
  // The order matters: the cloud side takes the TLS context that prepareTls makes, and the
  // gateway's configuration needs the ports of both the targets and the cloud side.
  startTargets(env);
  if (env.opt.wss) prepareTls(env);
  env.cloud.start(env.serverTls);
  startGateway(env);
  Results res;
  res.v["gateway.nofile"] = static_cast<double>(softFileLimit(env.gatewayPid));
  std::fprintf(stderr, "cvbench: gateway pid %d registered over %s; files in %s\n", env.gatewayPid,
               env.opt.wss ? "wss://" : "ws://", env.dir.c_str());
  if (env.opt.wss) {
    env.negotiated["gateway"] = env.cloud.negotiated();
    std::fprintf(stderr, "  gateway: TLS negotiated %s\n", env.negotiated["gateway"].c_str());
  }
  // All sections share one gateway process and run in this order, whatever the order in --only.
  // Idle memory is read before any load, and the burst of tunnels comes last, so the memory it
  // leaves behind does not show in the other sections.
  if (wanted(env.opt, "idle")) idleSection(env, res);
  if (wanted(env.opt, "rate")) rateSection(env, res);
  if (wanted(env.opt, "bulk")) bulkSection(env, res);
  if (wanted(env.opt, "rtt")) rttSection(env, res);
  if (wanted(env.opt, "parallel")) parallelSection(env, res);
  if (wanted(env.opt, "setup")) setupSection(env, res);
  if (wanted(env.opt, "syscalls")) syscallSection(env, res);
  if (wanted(env.opt, "concurrency")) concurrencySection(env, res);
  // Must be read while the gateway still runs.
  res.v["end.rss"] = residentKiB(env.gatewayPid) / 1024.0;
  printTable(env, res, started);

  stopRelays(env);
  stopProcess(env.gatewayPid);
  // Ends the targets' input before the wait below, which has no time limit.
  close(env.targetsIn);
  waitpid(env.targetsPid, nullptr, 0);
  std::error_code ec;
  // With the error code this overload does not throw, so a directory that cannot be removed does
  // not spoil a finished run.
  std::filesystem::remove_all(env.dir, ec);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  // The mode startTargets uses. It is checked before parse(), which would reject the option.
  if (argc > 1 && std::string(argv[1]) == "--targets") return bench::runTargets();
  return bench::run(argc, argv);
}
