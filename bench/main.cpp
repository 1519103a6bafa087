// cvbench: measures the real corvellan-gateway binary from both sides (the
// cloud side here, the targets in a child process) and, in the same run, a
// plain TCP copy on loopback and socat relaying plain TCP, then prints one
// table.
#include "cloud.h"
#include "common.h"
#include "targets.h"

#include "support/gateway_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {
namespace {

struct Options {
  std::string gateway;
  std::string socat = "socat";
  std::string socatBuffer = "131072";  // socat's -b
  std::string commit = "unknown";
  uint64_t bulkBytes = 1ull << 30;
  int reps = 3;
  size_t wsMessage = 32768;  // size of the binary messages the cloud side sends
  int rttCount = 10000;
  int setupCount = 300;
  int burstRounds = 5;
  int burstSize = 100;
  int tunnels = 9000;
  int idleSeconds = 60;
  int rateSeconds = 10;
  std::string only;  // comma-separated sections; empty: all
  std::string paths = "plain,socat,gateway,socat32k";  // for profiling one path; socat32k: bulk only
  std::string dirs = "up,down";               // bulk directions
};

bool listed(const std::string& list, const std::string& item) {
  return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

constexpr size_t kChunk = 256 * 1024;

struct Path {
  // socat32k: socat with the gateway's read size (-b 32768), to tell the
  // cost of the read size from the cost of the relay.
  enum Kind { plain, socat, gateway, socat32k } kind;
  const char* name() const {
    return kind == plain ? "plain TCP" : kind == socat ? "socat" : kind == gateway ? "gateway" : "socat 32k";
  }
};

// ---------------------------------------------------------------- environment

struct Env {
  Options opt;
  int sinkPort = 0, sourcePort = 0, echoPort = 0;
  int targetsPid = 0;
  int targetsIn = -1;  // closing it ends the target process
  std::string dir;
  int gatewayPid = 0;
  CloudSide cloud;
};

void startTargets(Env& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
  env.targetsPid = spawn({"/proc/self/exe", "--targets"}, in[0], out[1], "");
  close(in[0]);
  close(out[1]);
  env.targetsIn = in[1];
  FILE* f = fdopen(out[0], "r");
  if (std::fscanf(f, "%d %d %d", &env.sinkPort, &env.sourcePort, &env.echoPort) != 3) die("target ports");
  std::fclose(f);
}

void startGateway(Env& env) {
  char tmpl[] = "/tmp/cvbench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  env.dir = tmpl;
  cvtest::GatewayConfig cfg;
  cfg.tunnelId = "bench";
  cfg.serverUrl = "ws://127.0.0.1:" + std::to_string(env.cloud.port()) + "/ws/tunnels";
  cfg.apiKey = "bench-key";
  cfg.targets = {{"sink", "127.0.0.1:" + std::to_string(env.sinkPort)},
                 {"source", "127.0.0.1:" + std::to_string(env.sourcePort)},
                 {"echo", "127.0.0.1:" + std::to_string(env.echoPort)}};
  std::ofstream(env.dir + "/config.yaml") << cvtest::configYaml(cfg);
  // Started with the usual default soft limit: the gateway raises it itself.
  env.gatewayPid = spawn({env.opt.gateway, "-config", env.dir + "/config.yaml"}, -1, -1, env.dir + "/gateway.log", 1024);
  if (!env.cloud.waitRegistered(20)) {
    die("the gateway did not register; its log is in " + env.dir + "/gateway.log");
  }
}

long softFileLimit(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream l(line.substr(14));
      std::string soft;
      l >> soft;
      return soft == "unlimited" ? -1 : std::stol(soft);
    }
  }
  return 0;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---------------------------------------------------------------- connections

struct Relay {
  int fd = -1;
  bool ws = false;
  int pid = 0;       // the relaying process, for CPU readings; 0 for none
  int socatPid = 0;  // to reap
};

int freePort() {
  int fd = listenLoopback(1);
  int port = localPort(fd);
  close(fd);
  return port;
}

Relay connect(Env& env, Path path, int targetPort, const std::string& targetName) {
  Relay r;
  if (path.kind == Path::plain) {
    r.fd = connectLoopback(targetPort);
  } else if (path.kind == Path::socat || path.kind == Path::socat32k) {
    int port = freePort();
    std::string buffer = path.kind == Path::socat ? env.opt.socatBuffer : "32768";
    r.socatPid = spawn({env.opt.socat, "-b", buffer, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                        "TCP:127.0.0.1:" + std::to_string(targetPort)},
                       -1, -1, "");
    // A refused attempt does not reach socat: retry until it listens.
    for (int i = 0; i < 500 && (r.fd = connectLoopback(port)) < 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.pid = r.socatPid;
  } else {
    r.fd = env.cloud.openHandoff(targetName, 10);
    r.ws = true;
    r.pid = env.gatewayPid;
    if (r.fd >= 0) setNoDelay(r.fd);
  }
  if (r.fd < 0) {
    die(std::string("cannot connect through ") + path.name() + " to " + targetName);
  }
  return r;
}

void disconnect(Relay& r) {
  if (r.fd >= 0) close(r.fd);
  r.fd = -1;
  if (r.socatPid) {
    for (int i = 0; i < 200; i++) {
      if (waitpid(r.socatPid, nullptr, WNOHANG) == r.socatPid) {
        r.socatPid = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r.socatPid) stopProcess(r.socatPid);
  }
}

// Sends one message: a binary WebSocket message through the gateway, raw bytes otherwise.
void sendMessage(const Relay& r, std::string_view data) {
  std::string framed = r.ws ? serverFrame(kFin | kBinary, data) : std::string(data);
  if (!sendAll(r.fd, framed.data(), framed.size())) die("send");
}

// Receives exactly `n` payload bytes into `out` (when not null).
class Receiver {
 public:
  explicit Receiver(const Relay& r) : r_(r), buf_(new char[kChunk]) {}
  bool receive(uint64_t n, std::string* out) {
    uint64_t got = 0;
    // Bytes of a previous read beyond what was asked for are not expected:
    // every test waits for its answer before it asks again.
    while (got < n) {
      size_t want = r_.ws ? kChunk : static_cast<size_t>(std::min<uint64_t>(kChunk, n - got));
      ssize_t k = recv(r_.fd, buf_.get(), want, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      if (!r_.ws) {
        if (out) out->append(buf_.get(), static_cast<size_t>(k));
        got += static_cast<uint64_t>(k);
        continue;
      }
      bool text = false;
      bool ok = reader_.feed(
          buf_.get(), static_cast<size_t>(k), out != nullptr,
          [&](const FrameReader::Frame& f, const char* p, size_t len) {
            if (f.opcode == 0x1) text = true;
            if (f.opcode != 0x2 && f.opcode != 0x0) return;
            if (out) out->append(p, len);
            got += len;
          },
          [](const FrameReader::Frame&) {});
      if (!ok || text) return false;
    }
    return true;
  }

 private:
  const Relay& r_;
  std::unique_ptr<char[]> buf_;
  FrameReader reader_;
};

// ---------------------------------------------------------------- bulk

struct Bulk {
  double seconds = 0;
  double cpu = 0;  // of the relaying process
};

std::string lengthHeader(uint64_t n) {
  std::string h(8, '\0');
  std::memcpy(h.data(), &n, 8);
  return h;
}

// Server to target: the driver sends, the sink acknowledges the last byte.
Bulk upload(const Relay& r, uint64_t total, size_t wsMessage) {
  std::string pattern(kChunk, '\0');
  for (size_t i = 0; i < kChunk; i++) pattern[i] = static_cast<char>('A' + i % 23);
  // One buffer of whole messages, written again and again.
  std::string block;
  size_t blockPayload = 0;
  if (r.ws) {
    while (blockPayload + wsMessage <= kChunk) {
      block += frameHeader(kFin | kBinary, wsMessage);
      block.append(pattern, 0, wsMessage);
      blockPayload += wsMessage;
    }
  } else {
    block = pattern;
    blockPayload = kChunk;
  }
  Bulk b;
  double cpu0 = r.pid ? cpuSeconds(r.pid) : 0;
  auto t0 = Clock::now();
  sendMessage(r, lengthHeader(total));
  uint64_t left = total;
  while (left >= blockPayload) {
    if (!sendAll(r.fd, block.data(), block.size())) die("upload send");
    left -= blockPayload;
  }
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, r.ws ? wsMessage : kChunk));
    sendMessage(r, std::string_view(pattern).substr(0, n));
    left -= n;
  }
  std::string ack;
  if (!Receiver(r).receive(1, &ack) || ack != "K") die("upload acknowledgement");
  b.seconds = secondsSince(t0);
  b.cpu = r.pid ? cpuSeconds(r.pid) - cpu0 : 0;
  return b;
}

// Target to server: the source sends `total` bytes on request.
Bulk download(const Relay& r, uint64_t total) {
  Bulk b;
  Receiver rx(r);
  double cpu0 = r.pid ? cpuSeconds(r.pid) : 0;
  auto t0 = Clock::now();
  sendMessage(r, lengthHeader(total));
  if (!rx.receive(total, nullptr)) die("download receive");
  b.seconds = secondsSince(t0);
  b.cpu = r.pid ? cpuSeconds(r.pid) - cpu0 : 0;
  return b;
}

// ---------------------------------------------------------------- results

struct Results {
  std::map<std::string, double> v;  // key -> value; missing: not measured
  std::optional<double> get(const std::string& k) const {
    auto it = v.find(k);
    if (it == v.end()) return std::nullopt;
    return it->second;
  }
};

std::vector<Path> chosenPaths(const Options& o) {
  std::vector<Path> out;
  if (listed(o.paths, "plain")) out.push_back({Path::plain});
  if (listed(o.paths, "socat")) out.push_back({Path::socat});
  if (listed(o.paths, "gateway")) out.push_back({Path::gateway});
  return out;
}

std::vector<Path> bulkPaths(const Options& o) {
  auto out = chosenPaths(o);
  if (listed(o.paths, "socat32k")) out.push_back({Path::socat32k});
  return out;
}

void bulkSection(Env& env, Results& res) {
  const auto paths = bulkPaths(env.opt);
  for (const char* dir : {"up", "down"}) {
    if (!listed(env.opt.dirs, dir)) continue;
    // Alternate the paths within each repetition so that a noisy moment
    // does not fall on one path only.
    std::map<int, std::vector<double>> mbps, cpu;
    for (int rep = 0; rep < env.opt.reps; rep++) {
      for (const auto& p : paths) {
        bool up = std::string(dir) == "up";
        Relay r = up ? connect(env, p, env.sinkPort, "sink") : connect(env, p, env.sourcePort, "source");
        Bulk b = up ? upload(r, env.opt.bulkBytes, env.opt.wsMessage) : download(r, env.opt.bulkBytes);
        disconnect(r);
        double rate = static_cast<double>(env.opt.bulkBytes) / 1e6 / b.seconds;
        double perGiB = b.cpu / (static_cast<double>(env.opt.bulkBytes) / static_cast<double>(1ull << 30));
        mbps[p.kind].push_back(rate);
        cpu[p.kind].push_back(perGiB);
        std::fprintf(stderr, "  bulk %-4s %-9s %8.0f MB/s  cpu %.3f s/GiB\n", dir, p.name(), rate, perGiB);
      }
    }
    for (const auto& p : paths) {
      res.v[std::string("bulk.") + dir + "." + p.name()] = median(mbps[p.kind]);
      if (p.kind != Path::plain) res.v[std::string("cpu.") + dir + "." + p.name()] = median(cpu[p.kind]);
    }
  }
}

// ---------------------------------------------------------------- round trips

std::vector<double> roundTrips(const Relay& r, int count) {
  std::string msg(64, '\0');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>('0' + i % 10);
  std::string framed = r.ws ? serverFrame(kFin | kBinary, msg) : msg;
  Receiver rx(r);
  std::vector<double> us;
  std::string back;
  for (int i = -count / 10; i < count; i++) {  // the first tenth warms up
    back.clear();
    auto t0 = Clock::now();
    if (!sendAll(r.fd, framed.data(), framed.size())) die("rtt send");
    if (!rx.receive(msg.size(), &back) || back != msg) die("rtt echo");
    if (i >= 0) us.push_back(secondsSince(t0) * 1e6);
  }
  return us;
}

void rttSection(Env& env, Results& res) {
  for (int rep = 0; rep < env.opt.reps; rep++) {
    for (Path p : chosenPaths(env.opt)) {
      Relay r = connect(env, p, env.echoPort, "echo");
      auto us = roundTrips(r, env.opt.rttCount);
      disconnect(r);
      double p50 = percentile(us, 50), p99 = percentile(us, 99);
      std::fprintf(stderr, "  rtt %-9s p50 %.1f us  p99 %.1f us\n", p.name(), p50, p99);
      res.v[std::string("rtt50.") + p.name() + "." + std::to_string(rep)] = p50;
      res.v[std::string("rtt99.") + p.name() + "." + std::to_string(rep)] = p99;
    }
  }
  for (Path p : chosenPaths(env.opt)) {
    const char* name = p.name();
    std::vector<double> a, b;
    for (int rep = 0; rep < env.opt.reps; rep++) {
      a.push_back(*res.get(std::string("rtt50.") + name + "." + std::to_string(rep)));
      b.push_back(*res.get(std::string("rtt99.") + name + "." + std::to_string(rep)));
    }
    res.v[std::string("rtt50.") + name] = median(a);
    res.v[std::string("rtt99.") + name] = median(b);
  }
}

// ---------------------------------------------------------------- tunnel set-up

void setupSection(Env& env, Results& res) {
  std::vector<double> alone;
  int failures = 0;
  for (int i = -10; i < env.opt.setupCount; i++) {
    auto t = env.cloud.newTunnel();
    t->payload = "x";
    env.cloud.open({t}, "echo");
    env.cloud.wait({t}, 10);
    if (!t->ok) {
      failures++;
      continue;
    }
    if (i >= 0) alone.push_back(std::chrono::duration<double, std::milli>(t->done - t->sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  res.v["setup.alone.p50"] = percentile(alone, 50);
  res.v["setup.alone.p99"] = percentile(alone, 99);
  std::fprintf(stderr, "  set-up alone: p50 %.3f ms  p99 %.3f ms  failures %d\n", res.v["setup.alone.p50"],
               res.v["setup.alone.p99"], failures);

  std::vector<double> burst;
  // Who spends the CPU time of a set-up: the gateway, this driver, the targets.
  double gw0 = cpuSeconds(env.gatewayPid), me0 = cpuSeconds(getpid()), tg0 = cpuSeconds(env.targetsPid);
  for (int round = 0; round < env.opt.burstRounds; round++) {
    std::vector<TunnelPtr> ts;
    for (int i = 0; i < env.opt.burstSize; i++) {
      ts.push_back(env.cloud.newTunnel());
      ts.back()->payload = "x";
    }
    env.cloud.open(ts, "echo");
    env.cloud.wait(ts, 30);
    for (const auto& t : ts) {
      if (t->ok) {
        burst.push_back(std::chrono::duration<double, std::milli>(t->done - t->sent).count());
      } else {
        failures++;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  double opened = env.opt.burstRounds * env.opt.burstSize;
  res.v["setup.cpu.gateway"] = (cpuSeconds(env.gatewayPid) - gw0) / opened * 1e6;
  res.v["setup.cpu.driver"] = (cpuSeconds(getpid()) - me0) / opened * 1e6;
  res.v["setup.cpu.targets"] = (cpuSeconds(env.targetsPid) - tg0) / opened * 1e6;
  std::fprintf(stderr, "  CPU per tunnel set-up: gateway %.0f us, driver %.0f us, targets %.0f us\n",
               res.v["setup.cpu.gateway"], res.v["setup.cpu.driver"], res.v["setup.cpu.targets"]);
  res.v["setup.burst.p50"] = percentile(burst, 50);
  res.v["setup.burst.p99"] = percentile(burst, 99);
  res.v["setup.failures"] = failures;
  std::fprintf(stderr, "  set-up %d at once: p50 %.3f ms  p99 %.3f ms\n", env.opt.burstSize, res.v["setup.burst.p50"],
               res.v["setup.burst.p99"]);
}

// ---------------------------------------------------------------- concurrency

// Sends `msg` on every connection at once and waits for every echo.
int echoAll(const std::vector<int>& fds, const std::string& msg, double seconds) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct State {
    FrameReader reader;
    std::string got;
    bool done = false;
  };
  std::vector<State> states(fds.size());
  std::string framed = serverFrame(kFin | kBinary, msg);
  int failures = 0;
  size_t open = 0;
  for (size_t i = 0; i < fds.size(); i++) {
    if (!sendAll(fds[i], framed.data(), framed.size())) {
      failures++;
      states[i].done = true;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    open++;
  }
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  epoll_event events[512];
  char buf[4096];
  while (open > 0 && Clock::now() < deadline) {
    int n = epoll_wait(ep, events, 512, 100);
    for (int k = 0; k < n; k++) {
      size_t i = events[k].data.u64;
      State& s = states[i];
      if (s.done) continue;
      ssize_t r = recv(fds[i], buf, sizeof buf, 0);
      bool bad = r <= 0;
      if (!bad) {
        bool text = false;
        s.reader.feed(
            buf, static_cast<size_t>(r), true,
            [&](const FrameReader::Frame& f, const char* p, size_t len) {
              if (f.opcode == 0x1) text = true;
              if (f.opcode == 0x2 || f.opcode == 0x0) s.got.append(p, len);
            },
            [](const FrameReader::Frame&) {});
        bad = text || (s.got.size() >= msg.size() && s.got != msg);
      }
      if (bad || s.got.size() >= msg.size()) {
        s.done = true;
        open--;
        if (bad) failures++;
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
      }
    }
  }
  close(ep);
  return failures + static_cast<int>(open);
}

void concurrencySection(Env& env, Results& res) {
  const int total = env.opt.tunnels;
  const int batch = 250;
  std::string msg(64, '\0');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>('a' + i % 26);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss0 = residentKiB(env.gatewayPid);
  int files0 = openFds(env.gatewayPid);
  std::vector<int> fds;
  int failures = 0;
  std::map<std::string, int> reasons;
  auto t0 = Clock::now();
  for (int done = 0; done < total; done += batch) {
    std::vector<TunnelPtr> ts;
    for (int i = 0; i < std::min(batch, total - done); i++) {
      auto t = env.cloud.newTunnel();
      t->payload = msg;
      t->keepOpen = true;
      ts.push_back(t);
    }
    env.cloud.open(ts, "echo");
    env.cloud.wait(ts, 60);
    for (const auto& t : ts) {
      if (t->ok && t->fd >= 0) {
        fds.push_back(t->fd);
      } else {
        failures++;
        reasons[t->error]++;
      }
    }
  }
  double openSeconds = secondsSince(t0);
  std::fprintf(stderr, "  %zu tunnels open in %.1f s, %d failed\n", fds.size(), openSeconds, failures);
  int echoFailures = echoAll(fds, msg, 120);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rssOpen = residentKiB(env.gatewayPid);
  int filesOpen = openFds(env.gatewayPid);
  for (const auto& [why, n] : reasons) std::fprintf(stderr, "    failure: %s (%d)\n", why.c_str(), n);
  std::fprintf(stderr, "  all echo at once: %d failed; gateway RSS %ld KiB -> %ld KiB, files %d -> %d\n",
               echoFailures, rss0, rssOpen, files0, filesOpen);
  for (int fd : fds) close(fd);
  // Wait for the gateway to close its side of every tunnel.
  for (int i = 0; i < 300 && openFds(env.gatewayPid) > files0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the gateway returns memory a moment after the last tunnel
  res.v["conc.failures"] = failures + echoFailures;
  res.v["conc.open"] = static_cast<double>(fds.size());
  res.v["conc.rssPerTunnel"] = static_cast<double>(rssOpen - rss0) / total;
  res.v["conc.rssOpen"] = static_cast<double>(rssOpen) / 1024.0;
  res.v["conc.files"] = filesOpen;
  res.v["conc.rate"] = total / openSeconds;
  res.v["conc.rssAfter"] = static_cast<double>(residentKiB(env.gatewayPid)) / 1024.0;
}

// ---------------------------------------------------------------- idle and light load

// Samples the gateway's resident memory every 100 ms while `body` runs.
template <typename Body>
long maxRssDuring(int pid, Body&& body) {
  std::atomic<bool> stop{false};
  std::atomic<long> peak{residentKiB(pid)};
  std::thread sampler([&] {
    while (!stop) {
      long r = residentKiB(pid);
      if (r > peak) peak = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  body();
  stop = true;
  sampler.join();
  return peak;
}

void idleSection(Env& env, Results& res) {
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the first target check is over
  double cpu0 = cpuSeconds(env.gatewayPid);
  long peak = maxRssDuring(env.gatewayPid,
                           [&] { std::this_thread::sleep_for(std::chrono::seconds(env.opt.idleSeconds)); });
  res.v["idle.cpu"] = cpuSeconds(env.gatewayPid) - cpu0;
  res.v["idle.rss"] = peak / 1024.0;
  std::fprintf(stderr, "  idle %d s: RSS %.1f MiB, CPU %.2f s\n", env.opt.idleSeconds, res.v["idle.rss"],
               res.v["idle.cpu"]);
}

void rateSection(Env& env, Results& res) {
  Relay r = connect(env, {Path::gateway}, env.echoPort, "echo");
  std::string msg(64, 'r');
  std::string framed = serverFrame(kFin | kBinary, msg);
  Receiver rx(r);
  int sent = 0;
  double cpu0 = cpuSeconds(env.gatewayPid);
  auto t0 = Clock::now();
  long peak = maxRssDuring(env.gatewayPid, [&] {
    auto next = t0;
    const int total = env.opt.rateSeconds * 1000;
    std::string back;
    for (; sent < total; sent++) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(1);
      back.clear();
      if (!sendAll(r.fd, framed.data(), framed.size())) die("rate send");
      if (!rx.receive(msg.size(), &back) || back != msg) die("rate echo");
    }
  });
  double wall = secondsSince(t0);
  double cpu = cpuSeconds(env.gatewayPid) - cpu0;
  disconnect(r);
  res.v["rate.rps"] = sent / wall;
  res.v["rate.rss"] = peak / 1024.0;
  res.v["rate.cpu"] = cpu / wall * 100.0;
  std::fprintf(stderr, "  %.0f requests/s: RSS %.1f MiB, CPU %.1f %%\n", res.v["rate.rps"], res.v["rate.rss"],
               res.v["rate.cpu"]);
}

// ---------------------------------------------------------------- table

std::string fmt(std::optional<double> v, int decimals) {
  if (!v || std::isnan(*v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, *v);
  return b;
}

std::string verdict(std::optional<bool> ok) { return !ok ? "-" : *ok ? "met" : "**missed**"; }

void printTable(Env& env, const Results& r, const std::string& started) {
  auto g = [&](const std::string& k) { return r.get(k); };
  auto ratio = [&](const std::string& a, const std::string& b) -> std::optional<double> {
    if (!g(a) || !g(b)) return std::nullopt;
    return *g(a) / *g(b);
  };
  std::printf("\n## corvellan-gateway benchmark\n\n");
  std::printf("- date: %s; commit: %s\n", started.c_str(), env.opt.commit.c_str());
  std::printf("- machine: %ld cores, loopback; load average at start/end: %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              loadAverage().c_str());
  std::printf("- bulk: %.2f GiB per run, median of %d runs; cloud side sends %zu-byte binary messages; "
              "round trips: %d per run, median of %d runs\n",
              static_cast<double>(env.opt.bulkBytes) / (1ull << 30), env.opt.reps, env.opt.wsMessage, env.opt.rttCount,
              env.opt.reps);
  std::printf("- socat: socat -b %s TCP-LISTEN:...,bind=127.0.0.1,reuseaddr TCP:127.0.0.1:..., one per connection\n",
              env.opt.socatBuffer.c_str());
  std::printf("- gateway soft open-file limit: started with 1024, raised to %s\n\n",
              fmt(g("gateway.nofile"), 0).c_str());
  std::printf("| measure | gateway | socat | plain TCP | gateway ratio | target | verdict |\n");
  std::printf("|---|---:|---:|---:|---:|---|---|\n");
  for (const char* dir : {"up", "down"}) {
    std::string d = dir;
    std::string label = d == "up" ? "server to target" : "target to server";
    auto gw = g("bulk." + d + ".gateway");
    auto sc = g("bulk." + d + ".socat");
    auto ratioSocat = ratio("bulk." + d + ".gateway", "bulk." + d + ".socat");
    auto ratioPlain = ratio("bulk." + d + ".gateway", "bulk." + d + ".plain TCP");
    std::optional<bool> ok;
    if (gw && sc) ok = *gw >= 1000 && *gw >= *sc;
    std::printf("| throughput %s, MB/s | %s | %s | %s | %s x socat, %s x plain (socat -b 32768: %s) | >= 1000 and "
                ">= socat | %s |\n",
                label.c_str(), fmt(gw, 0).c_str(), fmt(sc, 0).c_str(), fmt(g("bulk." + d + ".plain TCP"), 0).c_str(),
                fmt(ratioSocat, 2).c_str(), fmt(ratioPlain, 2).c_str(), fmt(g("bulk." + d + ".socat 32k"), 0).c_str(),
                verdict(ok).c_str());
  }
  for (const char* dir : {"up", "down"}) {
    std::string d = dir;
    std::string label = d == "up" ? "server to target" : "target to server";
    auto rt = ratio("cpu." + d + ".gateway", "cpu." + d + ".socat");
    std::optional<bool> ok;
    if (rt) ok = *rt <= 1.5;
    std::printf("| relay CPU per GiB %s, s | %s | %s | - | %s x socat (socat -b 32768: %s s) | <= 1.5 x socat | %s |\n",
                label.c_str(), fmt(g("cpu." + d + ".gateway"), 3).c_str(), fmt(g("cpu." + d + ".socat"), 3).c_str(),
                fmt(rt, 2).c_str(), fmt(g("cpu." + d + ".socat 32k"), 3).c_str(), verdict(ok).c_str());
  }
  {
    auto rt = ratio("rtt50.gateway", "rtt50.socat");
    std::optional<bool> ok;
    if (rt) ok = *rt <= 1.0;
    std::printf("| round trip 64 B p50, us | %s | %s | %s | %s x socat | <= socat | %s |\n",
                fmt(g("rtt50.gateway"), 1).c_str(), fmt(g("rtt50.socat"), 1).c_str(),
                fmt(g("rtt50.plain TCP"), 1).c_str(), fmt(rt, 2).c_str(), verdict(ok).c_str());
    std::printf("| round trip 64 B p99, us | %s | %s | %s | %s x socat | - | - |\n", fmt(g("rtt99.gateway"), 1).c_str(),
                fmt(g("rtt99.socat"), 1).c_str(), fmt(g("rtt99.plain TCP"), 1).c_str(),
                fmt(ratio("rtt99.gateway", "rtt99.socat"), 2).c_str());
  }
  auto row = [&](const std::string& label, std::optional<double> v, int dec, const std::string& target,
                 std::optional<bool> ok) {
    std::printf("| %s | %s | - | - | - | %s | %s |\n", label.c_str(), fmt(v, dec).c_str(), target.c_str(),
                verdict(ok).c_str());
  };
  auto below = [](std::optional<double> v, double limit) -> std::optional<bool> {
    if (!v || std::isnan(*v)) return std::nullopt;
    return *v < limit;
  };
  row("tunnel set-up alone p50, ms", g("setup.alone.p50"), 3, "< 1", below(g("setup.alone.p50"), 1));
  row("tunnel set-up alone p99, ms", g("setup.alone.p99"), 3, "-", std::nullopt);
  row("tunnel set-up, " + std::to_string(env.opt.burstSize) + " at once, p50, ms", g("setup.burst.p50"), 3, "-",
      std::nullopt);
  row("tunnel set-up, " + std::to_string(env.opt.burstSize) + " at once, p99, ms", g("setup.burst.p99"), 3, "< 10",
      below(g("setup.burst.p99"), 10));
  row("tunnel set-up failures", g("setup.failures"), 0, "0", below(g("setup.failures"), 0.5));
  row("CPU per tunnel set-up (at once): gateway, us", g("setup.cpu.gateway"), 0,
      "- (driver " + fmt(g("setup.cpu.driver"), 0) + ", targets " + fmt(g("setup.cpu.targets"), 0) + ")", std::nullopt);
  row(std::to_string(env.opt.tunnels) + " tunnels at once: failures", g("conc.failures"), 0, "0",
      below(g("conc.failures"), 0.5));
  row(std::to_string(env.opt.tunnels) + " tunnels: resident memory per tunnel, KiB", g("conc.rssPerTunnel"), 1, "< 100",
      below(g("conc.rssPerTunnel"), 100));
  row(std::to_string(env.opt.tunnels) + " tunnels: gateway RSS, MiB / open files", g("conc.rssOpen"), 1,
      "- (" + fmt(g("conc.files"), 0) + " files)", std::nullopt);
  row(std::to_string(env.opt.tunnels) + " tunnels: opened per second", g("conc.rate"), 0, "-", std::nullopt);
  row("idle, connected: resident memory, MiB", g("idle.rss"), 1, "< 10", below(g("idle.rss"), 10));
  // /proc counts CPU time in clock ticks (10 ms): one tick is the least it can tell apart from none.
  row("idle, connected: CPU over " + std::to_string(env.opt.idleSeconds) + " s, s", g("idle.cpu"), 2,
      "none measurable (<= 1 tick, 0.01 s)", below(g("idle.cpu"), 0.0101));
  row("1000 requests/s through one tunnel: resident memory, MiB", g("rate.rss"), 1, "< 10", below(g("rate.rss"), 10));
  row("1000 requests/s through one tunnel: CPU, % of a core", g("rate.cpu"), 1, "-", std::nullopt);
  row("idle after all tests: resident memory, MiB", g("conc.rssAfter"), 1, "-", std::nullopt);
}

bool wanted(const Options& o, const std::string& section) { return o.only.empty() || listed(o.only, section); }

void usage() {
  std::fprintf(stderr,
               "usage: cvbench --gateway PATH [--quick] [--socat PATH] [--socat-buffer BYTES] [--commit ID] [--bulk-mib N] [--reps N]\n"
               "               [--ws-message BYTES] [--rtt N] [--setup N] [--burst-rounds N] [--tunnels N] [--idle-seconds N]\n"
               "               [--rate-seconds N] [--only idle,rate,bulk,rtt,setup,concurrency]\n"
               "               [--paths plain,socat,gateway,socat32k] [--dirs up,down]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--gateway") o.gateway = next();
    else if (a == "--socat") o.socat = next();
    else if (a == "--socat-buffer") o.socatBuffer = next();
    else if (a == "--commit") o.commit = next();
    else if (a == "--bulk-mib") o.bulkBytes = std::stoull(next()) << 20;
    else if (a == "--reps") o.reps = std::stoi(next());
    else if (a == "--ws-message") o.wsMessage = std::stoul(next());
    else if (a == "--rtt") o.rttCount = std::stoi(next());
    else if (a == "--setup") o.setupCount = std::stoi(next());
    else if (a == "--burst-rounds") o.burstRounds = std::stoi(next());
    else if (a == "--tunnels") o.tunnels = std::stoi(next());
    else if (a == "--idle-seconds") o.idleSeconds = std::stoi(next());
    else if (a == "--rate-seconds") o.rateSeconds = std::stoi(next());
    else if (a == "--only") o.only = next();
    else if (a == "--paths") o.paths = next();
    else if (a == "--dirs") o.dirs = next();
    else if (a == "--quick") {
      o.bulkBytes = 256ull << 20;
      o.reps = 1;
      o.rttCount = 2000;
      o.setupCount = 100;
      o.burstRounds = 2;
      o.tunnels = 1000;
      o.idleSeconds = 5;
      o.rateSeconds = 3;
    } else usage();
  }
  if (o.gateway.empty()) usage();
  if (o.wsMessage == 0 || o.wsMessage > kChunk) usage();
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

  startTargets(env);
  env.cloud.start();
  startGateway(env);
  Results res;
  res.v["gateway.nofile"] = static_cast<double>(softFileLimit(env.gatewayPid));
  std::fprintf(stderr, "cvbench: gateway pid %d registered; log in %s\n", env.gatewayPid, env.dir.c_str());
  if (wanted(env.opt, "idle")) idleSection(env, res);
  if (wanted(env.opt, "rate")) rateSection(env, res);
  if (wanted(env.opt, "bulk")) bulkSection(env, res);
  if (wanted(env.opt, "rtt")) rttSection(env, res);
  if (wanted(env.opt, "setup")) setupSection(env, res);
  if (wanted(env.opt, "concurrency")) concurrencySection(env, res);
  printTable(env, res, started);

  stopProcess(env.gatewayPid);
  close(env.targetsIn);
  waitpid(env.targetsPid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(env.dir, ec);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--targets") return bench::runTargets();
  return bench::run(argc, argv);
}
