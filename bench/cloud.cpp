/*
 * Runs a loopback WebSocket server whose epoll thread takes accepted sockets through an optional
 * TLS handshake and the HTTP upgrade. A request without X-Request-Id becomes the control
 * connection and gets its own reader thread; the others are matched by that id to a waiting tunnel
 * and are either handed over or probed with an echo. Callers go through start(), waitRegistered(),
 * open() and wait(), in that order. mu_ guards the pending tunnels and their results, cv_
 * announces changes to them, and ctlMu_ serialises use of the control stream.
 */
#include "cloud.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

// State of one accepted socket, owned by conns_ under its descriptor and used by the loop thread
// alone. Erasing the entry destroys it, so a reference to it is dead after drop() or finish().
struct CloudSide::Conn {
  Stream stream;
  bool tlsDone = false;
  bool upgraded = false;  // the WebSocket handshake is done
  // Mirrors whether EPOLLOUT is registered, so that watch() calls epoll_ctl only on a change.
  bool watchingOut = false;
  std::string in;
  TunnelPtr tunnel;
  FrameReader reader;
  std::string text;  // payload of a text frame (the gateway's error message)
};

CloudSide::CloudSide() = default;

CloudSide::~CloudSide() {
  stop_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  // The loop thread goes first because it is the one that assigns controlThread_; the control
  // thread then sees stop_ within one 200 ms poll.
  if (loopThread_.joinable()) loopThread_.join();
  if (controlThread_.joinable()) controlThread_.join();
}

void CloudSide::start(SSL_CTX* tls) {
  tls_ = tls;
  listenFd_ = listenLoopback(4096);
  // The loop accepts until accept4 fails, and on a blocking listener that last call would hang it.
  setNonBlocking(listenFd_, true);
  port_ = localPort(listenFd_);
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd_;
  epoll_ctl(ep_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.fd = wakeFd_;
  epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev);
  loopThread_ = std::thread([this] { loop(); });
}

bool CloudSide::waitRegistered(double seconds) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return registered_; });
}

TunnelPtr CloudSide::newTunnel() {
  auto t = std::make_shared<Tunnel>();
  std::lock_guard lock(mu_);
  // The id is the key in pending_ and travels as requestId, so it has to be unique within this
  // object.
  t->id = "bench-" + std::to_string(nextId_++);
  return t;
}

std::string CloudSide::negotiated() {
  std::lock_guard lock(mu_);
  return negotiated_;
}

void CloudSide::open(const std::vector<TunnelPtr>& tunnels, const std::string& target) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tunnels) {
      // Registered before the message is written: the data connection may arrive at once, and
      // upgrade() drops a connection whose id it can't find.
      pending_[t->id] = t;
      std::string json = "{\"type\":\"open_tunnel\",\"tunnelId\":\"bench\",\"target\":\"" + target +
                         "\",\"requestId\":\"" + t->id + "\",\"useTls\":false}\n";
      out += serverFrame(kFin | kText, json);
    }
  }
  // Taken only after mu_ is released. controlReader() takes mu_ while holding ctlMu_, so nesting
  // them the other way round here could deadlock.
  std::lock_guard lock(ctlMu_);
  auto now = Clock::now();
  // One start time for the whole batch, taken before the write so that measured set-up times
  // include it.
  for (const auto& t : tunnels) t->sent = now;
  if (!control_.writeAll(out)) die("write open_tunnel");
}

bool CloudSide::wait(const std::vector<TunnelPtr>& tunnels, double seconds) {
  std::unique_lock lock(mu_);
  bool all = cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    return std::all_of(tunnels.begin(), tunnels.end(), [](const TunnelPtr& t) { return t->finished; });
  });
  if (!all) {
    for (const auto& t : tunnels) {
      if (t->finished) continue;
      t->finished = true;  // late connections for it are closed
      t->error = "timed out";
      // A connection that arrives later finds no entry and is dropped; a probe already matched is
      // discarded by finish(), which checks finished.
      pending_.erase(t->id);
    }
  }
  return all;
}

// The time limit covers the whole batch, not each tunnel. Results keep the order of creation, with
// an empty Stream in the place of a failure.
std::vector<Stream> CloudSide::openHandoffs(const std::string& target, int count, double seconds) {
  std::vector<TunnelPtr> ts;
  for (int i = 0; i < count; i++) {
    ts.push_back(newTunnel());
    ts.back()->handoff = true;
  }
  open(ts, target);
  wait(ts, seconds);
  std::vector<Stream> out;
  std::lock_guard lock(mu_);
  for (auto& t : ts) out.push_back(t->ok ? std::move(t->stream) : Stream());
  return out;
}

Stream CloudSide::openHandoff(const std::string& target, double seconds) {
  return std::move(openHandoffs(target, 1, seconds).front());
}

void CloudSide::loop() {
  epoll_event events[512];
  while (!stop_) {
    // The 200 ms limit bounds how long a stop can go unnoticed. On an error n is -1 and the event
    // loop below is skipped.
    int n = epoll_wait(ep_, events, 512, 200);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      // The eventfd is never read; its one job is to end epoll_wait so that the while condition is
      // tested again.
      if (fd == wakeFd_) continue;
      if (fd == listenFd_) {
        for (;;) {
          int c = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          setNoDelay(c);
          auto conn = std::make_unique<Conn>();
          conn->stream = tls_ ? Stream(c, tls_, true) : Stream(c);
          conn->tlsDone = !tls_;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
          conns_[c] = std::move(conn);
        }
        continue;
      }
      auto it = conns_.find(fd);
      if (it != conns_.end()) onEvent(*it->second, events[i].events);
    }
  }
  conns_.clear();
}

// Waits for the socket to take queued TLS output too, when there is some.
void CloudSide::watch(Conn& c) {
  bool out = c.stream.pending();
  // EPOLLOUT is on only while output is queued. Events are level-triggered, so an idle writable
  // socket would otherwise keep waking the loop.
  if (out == c.watchingOut) return;
  c.watchingOut = out;
  epoll_event ev{};
  ev.events = out ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.fd = c.stream.fd();
  epoll_ctl(ep_, EPOLL_CTL_MOD, c.stream.fd(), &ev);
}

void CloudSide::drop(Conn& c) {
  int fd = c.stream.fd();
  conns_.erase(fd);  // closes it, which also leaves the epoll set
}

// Advances one connection: queued output, then the TLS handshake, then reads. Whenever a helper
// has dropped, finished or moved the connection, this must return without touching c again,
// watch() included.
void CloudSide::onEvent(Conn& c, uint32_t events) {
  if ((events & EPOLLOUT) && c.stream.flush() < 0) {
    if (c.tunnel) return finish(c, false, "write failed", false);
    return drop(c);
  }
  if (!c.tlsDone) {
    int h = c.stream.handshake();
    if (h < 0) return drop(c);
    // An unfinished handshake may have left output queued, so the write interest is updated before
    // returning to wait.
    watch(c);
    if (h == 0) return;
    c.tlsDone = true;
  }
  char buf[65536];
  // Repeats while the stream holds buffered bytes: epoll reports only the socket and would not
  // signal data already taken from it.
  do {
    ssize_t r = c.stream.readSome(buf, sizeof buf);
    if (r == -1) break;
    if (r <= 0) {
      if (c.tunnel) return finish(c, false, c.text.empty() ? "data connection ended" : c.text, false);
      return drop(c);
    }
    if (!c.upgraded) {
      c.in.append(buf, static_cast<size_t>(r));
      if (c.in.find("\r\n\r\n") != std::string::npos && !upgrade(c)) return;
      continue;
    }
    if (!feedProbe(c, buf, static_cast<size_t>(r))) return;
  } while (c.stream.buffered());
  watch(c);
}

// Answers the WebSocket upgrade; false when the connection left the loop
// (control connection, hand-off, or closed).
bool CloudSide::upgrade(Conn& c) {
  size_t end = c.in.find("\r\n\r\n");
  std::string_view head(c.in.data(), end);
  std::string key = requestHeader(head, "Sec-WebSocket-Key");
  std::string requestId = requestHeader(head, "X-Request-Id");
  // Bytes after the blank line are already WebSocket frames. They are passed on, since epoll won't
  // report them again.
  std::string rest = c.in.substr(end + 4);
  c.in.clear();
  c.upgraded = true;
  int fd = c.stream.fd();
  if (!c.stream.writeAll(switchingProtocols(key))) {
    drop(c);
    return false;
  }
  if (c.stream.tls()) {
    std::lock_guard lock(mu_);
    negotiated_ = c.stream.negotiated();
  }
  if (requestId.empty()) {  // the control connection
    // Removed from epoll by hand, because the descriptor stays open inside control_. The erase
    // below then destroys only the emptied Conn.
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    {
      std::lock_guard lock(ctlMu_);
      control_ = std::move(c.stream);
    }
    conns_.erase(fd);
    controlThread_ = std::thread([this, rest] { controlReader(rest); });
    return false;
  }
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(requestId);
    if (it != pending_.end()) {
      c.tunnel = it->second;
      // An id is used up by its first connection; a second one with the same id is dropped below.
      pending_.erase(it);
    }
  }
  if (!c.tunnel) {
    drop(c);
    return false;
  }
  if (c.tunnel->handoff) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    c.stream.setBlocking(true);
    c.stream.bulk();
    // The stream is made blocking before this point, so a waiter that sees finished under mu_ gets
    // it ready to use.
    std::lock_guard lock(mu_);
    c.tunnel->stream = std::move(c.stream);
    c.tunnel->ok = true;
    c.tunnel->done = Clock::now();
    c.tunnel->finished = true;
    conns_.erase(fd);
    cv_.notify_all();
    return false;
  }
  if (!c.stream.writeAll(serverFrame(kFin | kBinary, c.tunnel->payload))) {
    finish(c, false, "probe write failed", false);
    return false;
  }
  return rest.empty() || feedProbe(c, rest.data(), rest.size());
}

// False when the probe is over and the connection left the loop.
bool CloudSide::feedProbe(Conn& c, char* data, size_t n) {
  // The callbacks only record what they saw. Calling finish() inside them would destroy the reader
  // while it is still running.
  bool failed = false;
  bool closed = false;
  bool good = c.reader.feed(
      data, n, true,
      [&](const FrameReader::Frame& f, const char* p, size_t len) {
        if (f.opcode == 0x2 || f.opcode == 0x0) c.tunnel->got.append(p, len);
        if (f.opcode == 0x1) c.text.append(p, len);
      },
      [&](const FrameReader::Frame& f) {
        if (f.opcode == 0x1) failed = true;
        if (f.opcode == 0x8) closed = true;
      });
  if (!good) return finish(c, false, "malformed frame", false), false;
  if (failed) return finish(c, false, c.text, false), false;
  if (closed) return finish(c, false, "close frame", false), false;
  // With a 64-byte payload, 40 bytes keep the probe waiting, while 70 end it as "echo differs"
  // because the whole strings are compared.
  if (c.tunnel->got.size() >= c.tunnel->payload.size()) {
    bool same = c.tunnel->got == c.tunnel->payload;
    finish(c, same, same ? "" : "echo differs", c.tunnel->keepOpen && same);
    return false;
  }
  return true;
}

void CloudSide::finish(Conn& c, bool ok, const std::string& error, bool keep) {
  int fd = c.stream.fd();
  // Read before taking the lock, so that waiting for mu_ doesn't count as tunnel time.
  auto now = Clock::now();
  epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  {
    std::lock_guard lock(mu_);
    if (!c.tunnel->finished) {
      c.tunnel->done = now;
      c.tunnel->ok = ok;
      // Copied before the erase below, since error may refer to c.text inside the connection.
      c.tunnel->error = error;
      c.tunnel->finished = true;
      if (keep) c.tunnel->stream = std::move(c.stream);
    }
    // Otherwise the waiter gave up on it: the stream closes with the connection.
  }
  cv_.notify_all();
  conns_.erase(fd);
}

// Reads the control connection: answers ping frames, notes "register".
void CloudSide::controlReader(std::string early) {
  FrameReader reader;
  std::vector<char> buf(65536);
  std::string payload;
  std::vector<std::string> pongs;
  // Collects a frame's payload piece by piece and acts at its end. Pongs are queued here and
  // written after the read loop, still under ctlMu_.
  auto feed = [&](char* p, size_t n) {
    reader.feed(
        p, n, true,
        [&](const FrameReader::Frame&, const char* d, size_t k) { payload.append(d, k); },
        [&](const FrameReader::Frame& f) {
          if (f.opcode == 0x9) pongs.push_back(serverFrame(kFin | kPong, payload));
          if (f.opcode == 0x1 && payload.find("\"register\"") != std::string::npos) {
            std::lock_guard lock(mu_);
            registered_ = true;
            cv_.notify_all();
          }
          payload.clear();
        });
  };
  feed(early.data(), early.size());
  int fd;
  {
    std::lock_guard lock(ctlMu_);
    fd = control_.fd();
  }
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    // Polls without holding ctlMu_, so open() can write while the connection is quiet.
    if (poll(&p, 1, 200) <= 0) continue;
    bool ended = false;
    {
      std::lock_guard lock(ctlMu_);
      do {
        ssize_t r = control_.readSome(buf.data(), buf.size());
        if (r == -1) break;
        if (r <= 0) {
          ended = true;
          break;
        }
        feed(buf.data(), static_cast<size_t>(r));
      } while (control_.buffered());
      for (const auto& pong : pongs) control_.writeAll(pong);
    }
    pongs.clear();
    if (ended) return;
  }
}

}  // namespace bench
