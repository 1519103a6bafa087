// The target side, run as a child process of the driver so that the driver
// and the targets each stay below the per-process open-file limit. One epoll
// loop serves three listeners:
//   sink:   reads a SinkHeader (pattern.h), then that many bytes of the
//           pattern, checking them, then answers 'K' (or 'X' when they differ);
//   source: reads an 8-byte length N, then writes N bytes of the pattern with
//           period kSourcePeriod;
//   echo:   writes back whatever it reads.
// Reads and writes are of up to 256 KiB. It prints "sink source echo" ports
// on one line and ends when its standard input ends.
#include "common.h"
#include "targets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace bench {

namespace {

enum class Kind { sink, source, echo };

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Conn {
  int fd = -1;
  Kind kind = Kind::echo;
  char header[sizeof(SinkHeader)];
  size_t headerLen = 0;
  SinkHeader request;
  uint64_t done = 0;       // sink: bytes read; source: bytes written
  uint64_t remaining = 0;  // sink: bytes still to read; source: bytes still to write
  const Pattern* pattern = nullptr;
  uint64_t atStart = 0;    // sink of a group: bytes read when all of the group had begun
  uint64_t atEnd = 0;      // and when the group's first sink was complete
  bool writing = false;    // waiting for EPOLLOUT
  std::string pending;     // bytes to write first (echo, answers)
};

// Sinks started together by a parallel test.
struct Group {
  std::unordered_set<int> members;
  uint64_t begun = 0;      // members that received bytes
  int64_t firstByteNs = 0;
  int64_t startNs = 0;     // all members had received bytes
  int64_t endNs = 0;       // the first member was complete
};

class Targets {
 public:
  int run() {
    raiseFileLimit();
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    const Kind kinds[3] = {Kind::sink, Kind::source, Kind::echo};
    for (int i = 0; i < 3; i++) {
      listeners_[i] = listenLoopback(4096);
      setNonBlocking(listeners_[i], true);
      add(listeners_[i], EPOLLIN, tag(i));
      kindOf_[i] = kinds[i];
    }
    add(0, EPOLLIN, tag(3));  // standard input: ends with the driver
    std::printf("%d %d %d\n", localPort(listeners_[0]), localPort(listeners_[1]), localPort(listeners_[2]));
    std::fflush(stdout);
    buf_.reset(new char[kChunk]);

    epoll_event events[256];
    for (;;) {
      int n = epoll_wait(ep_, events, 256, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("epoll_wait");
      for (int i = 0; i < n; i++) {
        uint64_t t = events[i].data.u64;
        if (t < 3) {
          acceptAll(static_cast<int>(t));
        } else if (t == 3) {
          char c;
          if (read(0, &c, 1) <= 0) return 0;
        } else {
          auto it = conns_.find(static_cast<int>(t >> 8));
          if (it != conns_.end()) serve(*it->second);
        }
      }
    }
  }

 private:
  static uint64_t tag(int i) { return static_cast<uint64_t>(i); }
  static uint64_t connTag(int fd) { return (static_cast<uint64_t>(fd) << 8) | 0xff; }

  void add(int fd, uint32_t events, uint64_t data) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void watch(Conn& c, bool out) {
    c.writing = out;
    epoll_event ev{};
    ev.events = out ? EPOLLOUT : EPOLLIN;
    ev.data.u64 = connTag(c.fd);
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  const Pattern* pattern(uint64_t period) {
    auto& p = patterns_[period];
    if (!p) p = std::make_unique<Pattern>(period);
    return p.get();
  }

  void acceptAll(int which) {
    for (;;) {
      int fd = accept4(listeners_[which], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      setNoDelay(fd);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->kind = kindOf_[which];
      add(fd, EPOLLIN, connTag(fd));
      conns_[fd] = std::move(c);
    }
  }

  void drop(Conn& c) {
    int fd = c.fd;
    if (c.request.group) {
      auto g = groups_.find(c.request.group);
      if (g != groups_.end()) {
        g->second.members.erase(fd);
        if (g->second.members.empty()) groups_.erase(g);
      }
    }
    close(fd);  // also leaves the epoll set
    conns_.erase(fd);
  }

  void serve(Conn& c) {
    if (c.writing) {
      if (!flush(c)) drop(c);
      return;
    }
    if (c.kind == Kind::echo) {
      ssize_t r = read(c.fd, buf_.get(), kChunk);
      if (r == 0 || (r < 0 && errno != EAGAIN)) return drop(c);
      if (r < 0) return;
      ssize_t w = write(c.fd, buf_.get(), static_cast<size_t>(r));
      if (w < 0 && errno != EAGAIN) return drop(c);
      if (w < 0) w = 0;
      if (w < r) {
        c.pending.assign(buf_.get() + w, static_cast<size_t>(r - w));
        watch(c, true);
      }
      return;
    }
    const size_t headerSize = c.kind == Kind::sink ? sizeof(SinkHeader) : 8;
    if (c.headerLen < headerSize) {
      ssize_t r = read(c.fd, c.header + c.headerLen, headerSize - c.headerLen);
      if (r == 0 || (r < 0 && errno != EAGAIN)) return drop(c);
      if (r < 0) return;
      c.headerLen += static_cast<size_t>(r);
      if (c.headerLen < headerSize) return;
      c.done = 0;
      if (c.kind == Kind::source) {
        std::memcpy(&c.remaining, c.header, 8);
        c.headerLen = 0;
        c.pattern = pattern(kSourcePeriod);
        if (!flush(c)) drop(c);
        return;
      }
      std::memcpy(&c.request, c.header, sizeof c.request);
      if (c.request.period == 0 || c.request.period > (1u << 24)) return drop(c);
      c.remaining = c.request.length;
      c.pattern = pattern(c.request.period);
      if (c.request.group) groups_[c.request.group].members.insert(c.fd);
      if (c.remaining == 0) finishSink(c, true);
      return;
    }
    size_t want = c.remaining < kChunk ? static_cast<size_t>(c.remaining) : kChunk;
    ssize_t r = read(c.fd, buf_.get(), want);
    if (r == 0 || (r < 0 && errno != EAGAIN)) return drop(c);
    if (r < 0) return;
    if (!c.pattern->matches(buf_.get(), static_cast<size_t>(r), c.done)) return finishSink(c, false);
    bool first = c.done == 0;
    c.done += static_cast<uint64_t>(r);
    c.remaining -= static_cast<uint64_t>(r);
    if (first && c.request.group) begin(groups_[c.request.group], c.request.members);
    if (c.remaining == 0) finishSink(c, true);
  }

  // A member's first bytes: once all have some, the group's window opens.
  void begin(Group& g, uint64_t members) {
    int64_t now = monotonicNs();
    if (g.begun++ == 0) g.firstByteNs = now;
    if (g.begun < members || g.startNs != 0 || g.endNs != 0) return;
    g.startNs = now;
    for (int fd : g.members) conns_[fd]->atStart = conns_[fd]->done;
  }

  void finishSink(Conn& c, bool same) {
    c.headerLen = 0;
    c.pending = same ? "K" : "X";
    if (same && c.request.group) {
      Group& g = groups_[c.request.group];
      if (g.endNs == 0) {
        g.endNs = monotonicNs();
        for (int fd : g.members) conns_[fd]->atEnd = conns_[fd]->done;
      }
      bool opened = g.startNs != 0;
      uint64_t bytes = c.atEnd - (opened ? c.atStart : 0);
      uint64_t window = static_cast<uint64_t>(g.endNs - (opened ? g.startNs : g.firstByteNs));
      c.pending.append(reinterpret_cast<const char*>(&bytes), 8);
      c.pending.append(reinterpret_cast<const char*>(&window), 8);
    }
    if (!flush(c)) drop(c);
  }

  // Writes pending bytes, then a chunk of the source's remaining bytes;
  // waits for EPOLLOUT while more remain. False when the connection failed.
  bool flush(Conn& c) {
    for (;;) {
      const char* data;
      size_t n;
      bool fromPending = !c.pending.empty();
      if (fromPending) {
        data = c.pending.data();
        n = c.pending.size();
      } else if (c.kind == Kind::source && c.remaining > 0) {
        data = c.pattern->at(c.done);
        n = c.remaining < kChunk ? static_cast<size_t>(c.remaining) : kChunk;
      } else {
        if (c.writing) watch(c, false);
        return true;
      }
      ssize_t w = send(c.fd, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EAGAIN) {
        if (!c.writing) watch(c, true);
        return true;
      }
      if (w <= 0) return false;
      if (fromPending) {
        c.pending.erase(0, static_cast<size_t>(w));
        continue;
      }
      c.done += static_cast<uint64_t>(w);
      c.remaining -= static_cast<uint64_t>(w);
      // One chunk per turn: many sources at once take turns evenly.
      if (c.remaining > 0) {
        if (!c.writing) watch(c, true);
        return true;
      }
    }
  }

  int ep_ = -1;
  int listeners_[3] = {-1, -1, -1};
  Kind kindOf_[3] = {Kind::sink, Kind::source, Kind::echo};
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::map<uint64_t, Group> groups_;
  std::map<uint64_t, std::unique_ptr<Pattern>> patterns_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

int runTargets() { return Targets().run(); }

}  // namespace bench
