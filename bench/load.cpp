// Many open tunnels at once and the memory they leave behind, the gateway
// idle, and a light steady load.
#include "bench.h"

#include <atomic>
#include <sys/epoll.h>
#include <thread>

namespace bench {

namespace {

// Sends `msg` on every stream at once and waits for every echo.
int echoAll(std::vector<Stream>& streams, const std::string& msg, double seconds) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  // Kept per stream across epoll rounds: the reader holds a frame that arrived in part, and done
  // takes the stream out of the count exactly once.
  struct State {
    FrameReader reader;
    std::string got;
    bool done = false;
  };
  std::vector<State> states(streams.size());
  std::string framed = serverFrame(kFin | kBinary, msg);
  int failures = 0;
  size_t open = 0;
  for (size_t i = 0; i < streams.size(); i++) {
    // A stream that cannot take the message fails here and is not added to open, so the sum at the
    // end does not count it twice.
    if (!streams[i].writeAll(framed)) {
      failures++;
      states[i].done = true;
      continue;
    }
    epoll_event ev{};
    // Level-triggered: a socket with bytes left unread is reported again by the next epoll_wait,
    // so one read per event is enough.
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, streams[i].fd(), &ev);
    open++;
  }
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  epoll_event events[512];
  char buf[4096];
  while (open > 0 && Clock::now() < deadline) {
    // The 100 ms limit brings the loop back to the deadline check when no stream has anything to
    // say; an error gives n = -1 and skips the inner loop.
    int n = epoll_wait(ep, events, 512, 100);
    for (int k = 0; k < n; k++) {
      size_t i = events[k].data.u64;
      State& s = states[i];
      if (s.done) continue;
      bool bad = false;
      // epoll sees only the socket, so bytes the stream has already taken in must be drained here,
      // or they could wait for an event that does not come.
      do {
        ssize_t r = streams[i].readSome(buf, sizeof buf);
        // -1 means nothing to read yet and is no failure; 0 or any other negative result ends the
        // stream as bad.
        if (r == -1) break;
        bad = r <= 0;
        if (bad) break;
        bool text = false;
        s.reader.feed(
            buf, static_cast<size_t>(r), true,
            [&](const FrameReader::Frame& f, const char* p, size_t len) {
              if (f.opcode == 0x1) text = true;
              if (f.opcode == 0x2 || f.opcode == 0x0) s.got.append(p, len);
            },
            [](const FrameReader::Frame&) {});
        // The content is compared once enough bytes are there. The comparison includes the length,
        // so 65 bytes for a 64-byte message fail too.
        bad = text || (s.got.size() >= msg.size() && s.got != msg);
      } while (!bad && streams[i].buffered());
      if (bad || s.got.size() >= msg.size()) {
        s.done = true;
        open--;
        if (bad) failures++;
        epoll_ctl(ep, EPOLL_CTL_DEL, streams[i].fd(), nullptr);
      }
    }
  }
  close(ep);
  // Streams still silent at the deadline count as failed. With 1000 streams, 2 failed writes, 3
  // wrong echoes and 5 silent ones, failures is 5, open is 5 and the result is 10.
  return failures + static_cast<int>(open);
}

}  // namespace

void concurrencySection(Env& env, Results& res) {
  const int total = env.opt.tunnels;
  const int batch = 250;
  std::string msg(64, '\0');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>('a' + i % 26);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Memory and open files before the first tunnel; the later readings are compared with these two.
  long rss0 = residentKiB(env.gatewayPid);
  int files0 = openFds(env.gatewayPid);
  std::vector<Stream> streams;
  int failures = 0;
  std::map<std::string, int> reasons;
  auto t0 = Clock::now();
  // The last batch takes what is left: 600 tunnels open as 250, 250 and 100.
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
      if (t->ok && t->stream.valid()) {
        // The stream moves out of the tunnel object, so it stays open when ts goes away at the end
        // of the batch.
        streams.push_back(std::move(t->stream));
      } else {
        failures++;
        reasons[t->error]++;
      }
    }
  }
  double openSeconds = secondsSince(t0);
  std::fprintf(stderr, "  %zu tunnels open in %.1f s, %d failed\n", streams.size(), openSeconds, failures);
  int echoFailures = echoAll(streams, msg, 120);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rssOpen = residentKiB(env.gatewayPid);
  int filesOpen = openFds(env.gatewayPid);
  for (const auto& [why, n] : reasons) std::fprintf(stderr, "    failure: %s (%d)\n", why.c_str(), n);
  std::fprintf(stderr, "  all echo at once: %d failed; gateway RSS %ld KiB -> %ld KiB, files %d -> %d\n",
               echoFailures, rss0, rssOpen, files0, filesOpen);
  // Taken before clear() empties the vector, for the result below.
  const size_t opened = streams.size();
  streams.clear();  // closes every tunnel
  // Wait for the gateway to close its side of every tunnel, then leave it
  // idle for five seconds: what it still holds then, it keeps.
  for (int i = 0; i < 300 && openFds(env.gatewayPid) > files0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long rssAfter = residentKiB(env.gatewayPid);
  res.v["conc.failures"] = failures + echoFailures;
  res.v["conc.open"] = static_cast<double>(opened);
  res.v["conc.rssPerTunnel"] = static_cast<double>(rssOpen - rss0) / total;
  res.v["conc.rssOpen"] = static_cast<double>(rssOpen) / 1024.0;
  res.v["conc.files"] = filesOpen;
  res.v["conc.rate"] = total / openSeconds;
  res.v["conc.rssBefore"] = static_cast<double>(rss0) / 1024.0;
  res.v["conc.rssAfter"] = static_cast<double>(rssAfter) / 1024.0;
  std::fprintf(stderr, "  gateway RSS before the burst %.1f MiB, 5 s after it closed %.1f MiB\n", rss0 / 1024.0,
               rssAfter / 1024.0);
}

// ---------------------------------------------------------------- idle and light load

namespace {

// Samples the gateway's resident memory every 100 ms while `body` runs.
template <typename Body>
long maxRssDuring(int pid, Body&& body) {
  // Shared by two threads, hence atomic. The peak starts from a reading taken here, so there is a
  // result even if the body ends before the sampler's first pass.
  std::atomic<bool> stop{false};
  std::atomic<long> peak{residentKiB(pid)};
  std::thread sampler([&] {
    while (!stop) {
      long r = residentKiB(pid);
      // While the sampler runs it is the only writer of peak, so a separate compare and store lose
      // no update.
      if (r > peak) peak = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  body();
  stop = true;
  // The sampler refers to locals of this function and must end before they do; the join can take
  // one more sleep of up to 100 ms.
  sampler.join();
  return peak;
}

}  // namespace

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
  Relay r = connect(env, {Path::gateway}, Target::echo);
  std::string msg(64, 'r');
  std::string framed = serverFrame(kFin | kBinary, msg);
  Receiver rx(r);
  int sent = 0;
  double cpu0 = cpuSeconds(env.gatewayPid);
  auto t0 = Clock::now();
  long peak = maxRssDuring(env.gatewayPid, [&] {
    auto next = t0;
    // One request per millisecond: 3 seconds make 3000 requests.
    const int total = env.opt.rateSeconds * 1000;
    std::string back;
    for (; sent < total; sent++) {
      // The schedule is absolute. If the first echo takes 3 ms, the sends planned for 1 and 2 ms
      // are already due and go out without sleeping, so a short delay is made up.
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(1);
      back.clear();
      if (!r.stream.writeAll(framed)) die("rate send");
      if (!rx.receive(msg.size(), &back) || back != msg) die("rate echo");
    }
  });
  double wall = secondsSince(t0);
  double cpu = cpuSeconds(env.gatewayPid) - cpu0;
  disconnect(r);
  // The rate reached, not the one planned: echoes that keep coming late stretch wall and lower it.
  // CPU is a share of one core, so 0.15 s over 3 s gives 5 %.
  res.v["rate.rps"] = sent / wall;
  res.v["rate.rss"] = peak / 1024.0;
  res.v["rate.cpu"] = cpu / wall * 100.0;
  std::fprintf(stderr, "  %.0f requests/s: RSS %.1f MiB, CPU %.1f %%\n", res.v["rate.rps"], res.v["rate.rss"],
               res.v["rate.cpu"]);
}

}  // namespace bench
