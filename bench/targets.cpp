// The target side, run as a child process of the driver so that the driver
// and the targets each stay below the per-process open-file limit. One epoll
// loop serves three listeners:
//   sink:   reads an 8-byte length N, then N bytes, then answers one byte 'K';
//   source: reads an 8-byte length N, then writes N bytes;
//   echo:   writes back whatever it reads.
// It prints "sink source echo" ports on one line and ends when its standard
// input ends.
#include "common.h"
#include "targets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace bench {

namespace {

enum class Kind { sink, source, echo };

struct Conn {
  int fd = -1;
  Kind kind = Kind::echo;
  char header[8];
  size_t headerLen = 0;
  uint64_t remaining = 0;  // sink: bytes still to read; source: bytes still to write
  bool writing = false;    // waiting for EPOLLOUT
  std::string pending;     // echo bytes not yet written
};

constexpr size_t kBuf = 256 * 1024;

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
    buf_.reset(new char[kBuf]);
    pattern_.reset(new char[kBuf]);
    for (size_t i = 0; i < kBuf; i++) pattern_[i] = static_cast<char>('a' + i % 26);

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
          if (it != conns_.end()) serve(*it->second, events[i].events);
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
    close(fd);  // also leaves the epoll set
    conns_.erase(fd);
  }

  void serve(Conn& c, uint32_t events) {
    if (c.writing) {
      if (!flush(c)) drop(c);
      return;
    }
    if (c.kind == Kind::echo) {
      ssize_t r = read(c.fd, buf_.get(), kBuf);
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
    // sink and source: a request header first, then the sink's payload
    if (c.headerLen < 8 || c.kind == Kind::source) {
      ssize_t r = read(c.fd, c.header + c.headerLen, 8 - c.headerLen);
      if (r == 0 || (r < 0 && errno != EAGAIN)) return drop(c);
      if (r < 0) return;
      c.headerLen += static_cast<size_t>(r);
      if (c.headerLen < 8) return;
      std::memcpy(&c.remaining, c.header, 8);
      if (c.kind == Kind::source) {
        c.headerLen = 0;
        if (!flush(c)) drop(c);
        return;
      }
      if (c.remaining == 0) finishSink(c);
      return;
    }
    size_t want = c.remaining < kBuf ? static_cast<size_t>(c.remaining) : kBuf;
    ssize_t r = read(c.fd, buf_.get(), want);
    if (r == 0 || (r < 0 && errno != EAGAIN)) return drop(c);
    if (r < 0) return;
    c.remaining -= static_cast<uint64_t>(r);
    if (c.remaining == 0) finishSink(c);
  }

  void finishSink(Conn& c) {
    c.headerLen = 0;
    c.pending = "K";
    if (!flush(c)) drop(c);
  }

  // Writes pending echo bytes or the source's remaining bytes; waits for
  // EPOLLOUT when the socket is full. False when the connection failed.
  bool flush(Conn& c) {
    for (;;) {
      const char* data;
      size_t n;
      if (!c.pending.empty()) {
        data = c.pending.data();
        n = c.pending.size();
      } else if (c.kind == Kind::source && c.remaining > 0) {
        data = pattern_.get();
        n = c.remaining < kBuf ? static_cast<size_t>(c.remaining) : kBuf;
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
      if (!c.pending.empty()) {
        c.pending.erase(0, static_cast<size_t>(w));
      } else {
        c.remaining -= static_cast<uint64_t>(w);
      }
    }
  }

  int ep_ = -1;
  int listeners_[3] = {-1, -1, -1};
  Kind kindOf_[3] = {Kind::sink, Kind::source, Kind::echo};
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::unique_ptr<char[]> buf_;
  std::unique_ptr<char[]> pattern_;
};

}  // namespace

int runTargets() { return Targets().run(); }

}  // namespace bench
