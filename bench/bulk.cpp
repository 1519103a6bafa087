// One connection at a time through each path: bulk transfers both ways and
// 64-byte round trips.
#include "bench.h"

#include <unistd.h>

namespace bench {

namespace {

struct Bulk {
  double recordBytes = 0;  // TLS: average payload of the records the driver received
  double seconds = 0;
  double cpu = 0;   // of the relaying process
  double side = 0;  // of this driver and the targets together
};

// CPU time of the relay, the driver and the targets across one transfer.
class CpuWatch {
 public:
  CpuWatch(const Env& env, int relayPid) : env_(env), pid_(relayPid) {
    relay0_ = pid_ ? cpuSeconds(pid_) : 0;
    side0_ = cpuSeconds(getpid()) + cpuSeconds(env.targetsPid);
  }
  void stop(Bulk& b) const {
    b.cpu = pid_ ? cpuSeconds(pid_) - relay0_ : 0;
    b.side = cpuSeconds(getpid()) + cpuSeconds(env_.targetsPid) - side0_;
  }

 private:
  const Env& env_;
  int pid_;
  double relay0_, side0_;
};

// Server to target: the driver sends the pattern, the sink checks it and
// acknowledges the last byte.
Bulk upload(const Env& env, Relay& r, uint64_t total) {
  const size_t message = r.ws ? env.opt.wsMessage : kChunk;
  // One buffer of whole messages, written again and again: the pattern's
  // period is its payload, so the stream stays one unbroken pattern.
  const size_t perBlock = kChunk / message;
  const uint64_t period = perBlock * message;
  Pattern pattern(period);
  std::string block;
  for (size_t k = 0; k < perBlock; k++) {
    if (r.ws) block += frameHeader(kFin | kBinary, message);
    block.append(pattern.at(k * message), message);
  }
  Bulk b;
  CpuWatch cpu(env, r.pid);
  auto t0 = Clock::now();
  sendMessage(r, sinkHeader(total, period));
  uint64_t left = total;
  while (left >= period) {
    if (!r.stream.writeAll(block)) die("upload send");
    left -= period;
  }
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, message));
    sendMessage(r, std::string_view(pattern.at(total - left), n));
    left -= n;
  }
  std::string answer;
  if (!Receiver(r).receive(1, &answer)) die("upload acknowledgement");
  if (answer != "K") die("the sink received other bytes than were sent");
  b.seconds = secondsSince(t0);
  cpu.stop(b);
  return b;
}

// Target to server: the source sends `total` bytes of its pattern on request.
Bulk download(const Env& env, Relay& r, uint64_t total) {
  static const Pattern pattern(kSourcePeriod);
  Bulk b;
  Receiver rx(r);
  CpuWatch cpu(env, r.pid);
  auto t0 = Clock::now();
  sendMessage(r, lengthHeader(total));
  uint64_t offset = 0;
  bool same = true;
  bool whole = rx.receive(total, [&](const char* p, size_t n) {
    same = pattern.matches(p, n, offset);
    offset += n;
    return same;
  });
  if (!same) die("the driver received other bytes than the source sent");
  if (!whole) die("download receive");
  b.seconds = secondsSince(t0);
  cpu.stop(b);
  auto [records, bytes] = r.stream.recordsReceived();
  if (records > 0) b.recordBytes = static_cast<double>(bytes) / static_cast<double>(records);
  return b;
}

}  // namespace

void bulkSection(Env& env, Results& res) {
  const auto paths = chosenPaths(env.opt);
  const double gib = static_cast<double>(env.opt.bulkBytes) / static_cast<double>(1ull << 30);
  for (const char* dir : {"up", "down"}) {
    if (!listed(env.opt.dirs, dir)) continue;
    bool up = std::string(dir) == "up";
    // Alternate the paths within each repetition so that a noisy moment
    // does not fall on one path only.
    std::map<int, std::vector<double>> mbps, cpu, side, records;
    for (int rep = 0; rep < env.opt.reps; rep++) {
      for (const auto& p : paths) {
        Relay r = connect(env, p, up ? Target::sink : Target::source);
        Bulk b = up ? upload(env, r, env.opt.bulkBytes) : download(env, r, env.opt.bulkBytes);
        disconnect(r);
        double rate = static_cast<double>(env.opt.bulkBytes) / 1e6 / b.seconds;
        mbps[p.kind].push_back(rate);
        cpu[p.kind].push_back(b.cpu / gib);
        side[p.kind].push_back(b.side / gib);
        if (b.recordBytes > 0) records[p.kind].push_back(b.recordBytes);
        std::fprintf(stderr, "  bulk %-4s %-13s %8.0f MB/s  cpu %.3f s/GiB  driver+targets %.3f s/GiB\n", dir,
                     p.name(), rate, b.cpu / gib, b.side / gib);
      }
    }
    std::string sides, sizes;
    for (const auto& p : paths) {
      if (!records[p.kind].empty()) {
        char b[96];
        std::snprintf(b, sizeof b, "%s%s %.0f", sizes.empty() ? "" : ", ", p.name(), median(records[p.kind]));
        sizes += b;
      }
      std::string key = std::string(dir) + "." + p.name();
      res.v["bulk." + key] = median(mbps[p.kind]);
      if (p.kind != Path::plain) res.v["cpu." + key] = median(cpu[p.kind]);
      char b[96];
      std::snprintf(b, sizeof b, "%s%s %.2f", sides.empty() ? "" : ", ", p.name(), median(side[p.kind]));
      sides += b;
    }
    res.notes.push_back(std::string("driver and targets CPU per GiB ") + (up ? "server to target" : "target to server") +
                        ", s (median): " + sides);
    if (!sizes.empty()) {
      res.notes.push_back("average TLS record the driver received target to server (encrypted payload), bytes: " +
                          sizes);
    }
  }
}

namespace {

std::vector<double> roundTrips(Relay& r, int count) {
  std::string msg(64, '\0');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>('0' + i % 10);
  std::string framed = r.ws ? serverFrame(kFin | kBinary, msg) : msg;
  Receiver rx(r);
  std::vector<double> us;
  std::string back;
  for (int i = -count / 10; i < count; i++) {  // the first tenth warms up
    back.clear();
    auto t0 = Clock::now();
    if (!r.stream.writeAll(framed)) die("rtt send");
    if (!rx.receive(msg.size(), &back) || back != msg) die("rtt echo");
    if (i >= 0) us.push_back(secondsSince(t0) * 1e6);
  }
  return us;
}

}  // namespace

void rttSection(Env& env, Results& res) {
  std::vector<Path> paths;
  for (Path p : chosenPaths(env.opt)) {
    if (p.kind != Path::socat32k) paths.push_back(p);
  }
  std::map<int, std::vector<double>> p50s, p99s;
  for (int rep = 0; rep < env.opt.reps; rep++) {
    for (Path p : paths) {
      Relay r = connect(env, p, Target::echo);
      auto us = roundTrips(r, env.opt.rttCount);
      disconnect(r);
      double p50 = percentile(us, 50), p99 = percentile(us, 99);
      std::fprintf(stderr, "  rtt %-13s p50 %.1f us  p99 %.1f us\n", p.name(), p50, p99);
      p50s[p.kind].push_back(p50);
      p99s[p.kind].push_back(p99);
    }
  }
  for (Path p : paths) {
    res.v[std::string("rtt50.") + p.name()] = median(p50s[p.kind]);
    res.v[std::string("rtt99.") + p.name()] = median(p99s[p.kind]);
  }
}

}  // namespace bench
