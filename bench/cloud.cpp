#include "cloud.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

struct CloudSide::Conn {
  int fd = -1;
  bool handshaken = false;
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
  if (loopThread_.joinable()) loopThread_.join();
  if (controlFd_ >= 0) shutdown(controlFd_, SHUT_RDWR);
  if (controlThread_.joinable()) controlThread_.join();
}

void CloudSide::start() {
  listenFd_ = listenLoopback(4096);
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
  t->id = "bench-" + std::to_string(nextId_++);
  return t;
}

void CloudSide::open(const std::vector<TunnelPtr>& tunnels, const std::string& target) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tunnels) {
      pending_[t->id] = t;
      std::string json = "{\"type\":\"open_tunnel\",\"tunnelId\":\"bench\",\"target\":\"" + target +
                         "\",\"requestId\":\"" + t->id + "\",\"useTls\":false}\n";
      out += serverFrame(kFin | kText, json);
    }
  }
  std::lock_guard lock(writeMu_);
  auto now = Clock::now();
  for (const auto& t : tunnels) t->sent = now;
  if (!sendAll(controlFd_, out.data(), out.size())) die("write open_tunnel");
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
      pending_.erase(t->id);
    }
  }
  return all;
}

int CloudSide::openHandoff(const std::string& target, double seconds) {
  auto t = newTunnel();
  t->handoff = true;
  open({t}, target);
  if (!wait({t}, seconds) || !t->ok) return -1;
  return t->fd;
}

void CloudSide::loop() {
  epoll_event events[512];
  while (!stop_) {
    int n = epoll_wait(ep_, events, 512, 200);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == wakeFd_) continue;
      if (fd == listenFd_) {
        for (;;) {
          int c = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          setNoDelay(c);
          auto conn = std::make_unique<Conn>();
          conn->fd = c;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
          conns_[c] = std::move(conn);
        }
        continue;
      }
      auto it = conns_.find(fd);
      if (it != conns_.end()) onReadable(*it->second);
    }
  }
  for (auto& [fd, c] : conns_) close(fd);
}

void CloudSide::onReadable(Conn& c) {
  char buf[65536];
  ssize_t r = read(c.fd, buf, sizeof buf);
  if (r < 0 && errno == EAGAIN) return;
  if (r <= 0) {
    if (c.tunnel) return finish(c, false, c.text.empty() ? "data connection ended" : c.text, false);
    close(c.fd);
    conns_.erase(c.fd);
    return;
  }
  if (!c.handshaken) {
    c.in.append(buf, static_cast<size_t>(r));
    if (c.in.find("\r\n\r\n") != std::string::npos) handshake(c);
    return;
  }
  feedProbe(c, buf, static_cast<size_t>(r));
}

void CloudSide::handshake(Conn& c) {
  size_t end = c.in.find("\r\n\r\n");
  std::string_view head(c.in.data(), end);
  std::string key = requestHeader(head, "Sec-WebSocket-Key");
  std::string requestId = requestHeader(head, "X-Request-Id");
  std::string rest = c.in.substr(end + 4);
  c.in.clear();
  c.handshaken = true;
  std::string response = switchingProtocols(key);
  int fd = c.fd;
  if (send(fd, response.data(), response.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(response.size())) {
    close(fd);
    conns_.erase(fd);
    return;
  }
  if (requestId.empty()) {  // the control connection
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    setNonBlocking(fd, false);
    conns_.erase(fd);
    {
      std::lock_guard lock(mu_);
      controlFd_ = fd;
    }
    controlThread_ = std::thread([this] { controlReader(); });
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(requestId);
    if (it != pending_.end()) {
      c.tunnel = it->second;
      pending_.erase(it);
    }
  }
  if (!c.tunnel) {
    close(fd);
    conns_.erase(fd);
    return;
  }
  if (c.tunnel->handoff) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    setNonBlocking(fd, false);
    std::lock_guard lock(mu_);
    c.tunnel->fd = fd;
    c.tunnel->ok = true;
    c.tunnel->done = Clock::now();
    c.tunnel->finished = true;
    conns_.erase(fd);
    cv_.notify_all();
    return;
  }
  std::string frame = serverFrame(kFin | kBinary, c.tunnel->payload);
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return finish(c, false, "probe write failed", false);
  }
  if (!rest.empty()) feedProbe(c, rest.data(), rest.size());
}

void CloudSide::feedProbe(Conn& c, char* data, size_t n) {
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
  if (!good) return finish(c, false, "malformed frame", false);
  if (failed) return finish(c, false, c.text, false);
  if (closed) return finish(c, false, "close frame", false);
  if (c.tunnel->got.size() >= c.tunnel->payload.size()) {
    bool same = c.tunnel->got == c.tunnel->payload;
    finish(c, same, same ? "" : "echo differs", c.tunnel->keepOpen && same);
  }
}

void CloudSide::finish(Conn& c, bool ok, const std::string& error, bool keep) {
  int fd = c.fd;
  auto now = Clock::now();
  epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  if (!keep) close(fd);
  {
    std::lock_guard lock(mu_);
    if (!c.tunnel->finished) {
      c.tunnel->done = now;
      c.tunnel->ok = ok;
      c.tunnel->error = error;
      c.tunnel->finished = true;
      if (keep) c.tunnel->fd = fd;
    } else if (keep) {
      close(fd);  // the waiter gave up on it
    }
  }
  cv_.notify_all();
  conns_.erase(fd);
}

// Reads the control connection: answers ping frames, notes "register".
void CloudSide::controlReader() {
  FrameReader reader;
  std::vector<char> buf(65536);
  std::string payload;
  for (;;) {
    ssize_t r = recv(controlFd_, buf.data(), buf.size(), 0);
    if (r <= 0) return;
    std::vector<std::string> pongs;
    reader.feed(
        buf.data(), static_cast<size_t>(r), true,
        [&](const FrameReader::Frame&, const char* p, size_t n) { payload.append(p, n); },
        [&](const FrameReader::Frame& f) {
          if (f.opcode == 0x9) pongs.push_back(serverFrame(kFin | kPong, payload));
          if (f.opcode == 0x1 && payload.find("\"register\"") != std::string::npos) {
            std::lock_guard lock(mu_);
            registered_ = true;
            cv_.notify_all();
          }
          payload.clear();
        });
    for (const auto& p : pongs) {
      std::lock_guard lock(writeMu_);
      sendAll(controlFd_, p.data(), p.size());
    }
  }
}

}  // namespace bench
