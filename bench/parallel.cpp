// Many bulk tunnels at once through one path (64 by default): one gateway
// with a tunnel each, one socat process each, or one stunnel for all. The
// aggregate is all bytes over the time until the last tunnel is done. How
// evenly the tunnels move is read at the receiving end (the driver, or the
// sink for uploads) in a window from the moment every tunnel has received
// bytes to the moment the first one is complete; a tunnel that had received
// nothing when the first was complete got nothing, and the window then
// starts at the first byte of any.
#include "bench.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sys/epoll.h>

namespace bench {

namespace {

struct Flow {
  Relay relay;
  std::string head;      // the request, sent before the blocks
  size_t headPos = 0;
  uint64_t blocksLeft = 0;
  size_t blockPos = 0;
  std::string answer;    // upload: the sink's answer
  uint64_t got = 0;      // download: bytes received and checked
  uint64_t atStart = 0;  // download: bytes when every tunnel had some
  uint64_t inWindow = 0; // bytes received in the window
  uint64_t windowNs = 0;
  bool done = false;
  FrameReader reader;
};

struct Outcome {
  double seconds = 0;    // until the last tunnel was done
  double cpu = 0;        // of the relaying processes
  std::vector<double> windowMBps;  // per tunnel, until the first was done
};

uint64_t groupId() {
  static uint64_t next = 1;
  return next++;
}

double relayCpu(const std::vector<Flow>& flows) {
  std::set<int> pids;
  for (const auto& f : flows) {
    if (f.relay.pid) pids.insert(f.relay.pid);
  }
  double sum = 0;
  for (int pid : pids) sum += cpuSeconds(pid);
  return sum;
}

void watch(int ep, int fd, int i, bool out, int op) {
  epoll_event ev{};
  ev.events = out ? EPOLLOUT : EPOLLIN;
  ev.data.u64 = static_cast<uint64_t>(i);
  epoll_ctl(ep, op, fd, &ev);
}

// Reads one chunk of what a flow has (and what TLS holds already read), so
// that many flows take turns evenly; false when its connection failed.
template <typename Take>
bool readFlow(Flow& f, char* buf, Take&& take) {
  do {
    ssize_t k = f.relay.stream.readSome(buf, kChunk);
    if (k == -1) return true;
    if (k <= 0) return false;
    if (!f.relay.ws) {
      if (!take(buf, static_cast<size_t>(k))) return false;
      continue;
    }
    bool bad = false;
    bool ok = f.reader.feed(
        buf, static_cast<size_t>(k), true,
        [&](const FrameReader::Frame& frame, const char* p, size_t n) {
          bad = bad || (frame.opcode != 0x2 && frame.opcode != 0x0) || !take(p, n);
        },
        [](const FrameReader::Frame&) {});
    if (!ok || bad) return false;
  } while (f.relay.stream.buffered());
  return true;
}

Outcome run(Env& env, std::vector<Flow>& flows, bool up, const std::string& block, uint64_t perTunnel) {
  static const Pattern sourcePattern(kSourcePeriod);
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < flows.size(); i++) {
    flows[i].relay.stream.setBlocking(false);
    watch(ep, flows[i].relay.stream.fd(), static_cast<int>(i), true, EPOLL_CTL_ADD);
  }
  Outcome o;
  double cpu0 = relayCpu(flows);
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::seconds(300);
  Clock::time_point firstByte{}, allBegun{}, firstDone{};
  size_t begun = 0;
  size_t open = flows.size();
  epoll_event events[256];
  while (open > 0) {
    if (Clock::now() > deadline) die("parallel tunnels: time out");
    int n = epoll_wait(ep, events, 256, 1000);
    for (int e = 0; e < n; e++) {
      int i = static_cast<int>(events[e].data.u64);
      Flow& f = flows[static_cast<size_t>(i)];
      if (f.done) continue;
      Stream& s = f.relay.stream;
      if (events[e].events & EPOLLOUT) {
        // The request first, then (upload) the blocks; then wait for data.
        ssize_t w = 1;
        if (f.headPos < f.head.size()) {
          w = s.writeSome(f.head.data() + f.headPos, f.head.size() - f.headPos);
          if (w > 0) f.headPos += static_cast<size_t>(w);
        } else if (f.blocksLeft > 0) {
          w = s.writeSome(block.data() + f.blockPos, block.size() - f.blockPos);
          if (w > 0) f.blockPos += static_cast<size_t>(w);
          if (f.blockPos == block.size()) {
            f.blockPos = 0;
            f.blocksLeft--;
          }
        } else if (s.flush() == 1) {
          watch(ep, s.fd(), i, false, EPOLL_CTL_MOD);
        }
        if (w < 0) die("parallel tunnels: send failed");
        continue;
      }
      bool ok = readFlow(f, buf.get(), [&](const char* p, size_t k) {
        if (up) {
          f.answer.append(p, k);
          return f.answer.size() <= kGroupAnswer;
        }
        if (!sourcePattern.matches(p, k, f.got)) return false;
        if (f.got == 0 && ++begun == 1) firstByte = Clock::now();
        f.got += k;
        if (f.got == k && begun == flows.size() && firstDone == Clock::time_point{}) {
          allBegun = Clock::now();
          for (auto& g : flows) g.atStart = g.got;
        }
        return f.got <= perTunnel;
      });
      if (!ok) die("parallel tunnels: a connection failed or carried other bytes than were sent");
      bool complete = up ? f.answer.size() == kGroupAnswer : f.got == perTunnel;
      if (!complete) continue;
      if (up && f.answer[0] != 'K') die("parallel tunnels: the sink received other bytes than were sent");
      if (up) {
        std::memcpy(&f.inWindow, f.answer.data() + 1, 8);
        std::memcpy(&f.windowNs, f.answer.data() + 9, 8);
      } else if (firstDone == Clock::time_point{}) {
        firstDone = Clock::now();
        bool opened = allBegun != Clock::time_point{};
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(firstDone - (opened ? allBegun : firstByte));
        for (auto& g : flows) {
          g.inWindow = g.got - (opened ? g.atStart : 0);
          g.windowNs = static_cast<uint64_t>(ns.count());
        }
      }
      f.done = true;
      open--;
      epoll_ctl(ep, EPOLL_CTL_DEL, s.fd(), nullptr);
    }
  }
  o.seconds = secondsSince(t0);
  o.cpu = relayCpu(flows) - cpu0;
  close(ep);
  for (const auto& f : flows) {
    double window = static_cast<double>(f.windowNs) / 1e9;
    o.windowMBps.push_back(window > 0 ? static_cast<double>(f.inWindow) / 1e6 / window : 0);
  }
  return o;
}

}  // namespace

void parallelSection(Env& env, Results& res) {
  const int count = env.opt.parallel;
  const size_t message = env.opt.wsMessage;
  for (Path p : chosenPaths(env.opt)) {
    if (p.kind == Path::socat32k) continue;
    for (const char* dir : {"up", "down"}) {
      if (!listed(env.opt.dirs, dir)) continue;
      bool up = std::string(dir) == "up";
      std::vector<Flow> flows(static_cast<size_t>(count));
      std::vector<Relay> relays = connectMany(env, p, up ? Target::sink : Target::source, count);
      // Whole blocks only: the stream stays one unbroken pattern (see bulk).
      const bool ws = relays.front().ws;
      const size_t perMessage = ws ? message : kChunk;
      const uint64_t period = (kChunk / perMessage) * perMessage;
      Pattern pattern(period);
      std::string block;
      for (uint64_t k = 0; k < period / perMessage; k++) {
        if (ws) block += frameHeader(kFin | kBinary, perMessage);
        block.append(pattern.at(k * perMessage), perMessage);
      }
      const uint64_t blocks = (env.opt.parallelBytes + period - 1) / period;
      const uint64_t perTunnel = up ? blocks * period : env.opt.parallelBytes;
      const uint64_t group = groupId();
      for (size_t i = 0; i < flows.size(); i++) {
        Flow& f = flows[i];
        f.relay = std::move(relays[i]);
        std::string request = up ? sinkHeader(perTunnel, period, group, static_cast<uint64_t>(count)) : lengthHeader(perTunnel);
        f.head = ws ? serverFrame(kFin | kBinary, request) : request;
        f.blocksLeft = up ? blocks : 0;
      }
      Outcome o = run(env, flows, up, block, perTunnel);
      for (auto& f : flows) disconnect(f.relay);
      const double total = static_cast<double>(perTunnel) * count;
      double aggregate = total / 1e6 / o.seconds;
      double windowSum = 0;
      for (double v : o.windowMBps) windowSum += v;
      double slowest = *std::min_element(o.windowMBps.begin(), o.windowMBps.end());
      double fair = windowSum / count;
      double perGiB = o.cpu / (total / static_cast<double>(1ull << 30));
      std::string key = std::string("par.") + dir + "." + p.name();
      res.v[key + ".agg"] = aggregate;
      res.v[key + ".slow"] = slowest;
      res.v[key + ".fair"] = fair;
      if (p.kind != Path::plain) res.v[key + ".cpu"] = perGiB;
      std::fprintf(stderr, "  %d in parallel %-4s %-13s %7.0f MB/s  slowest %.1f MB/s (fair share %.1f)  cpu %.3f s/GiB\n",
                   count, dir, p.name(), aggregate, slowest, fair, perGiB);
    }
  }
}

}  // namespace bench
