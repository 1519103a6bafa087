// The cloud side of the benchmark: a minimal WebSocket server on loopback,
// plain (ws://) or over TLS (wss://), that takes the gateway's control
// connection, sends "open_tunnel" messages and accepts the data connections.
// One epoll thread does the TLS and WebSocket handshakes and the set-up
// probes without blocking; bulk tests take a data connection over as a
// blocking stream.
#pragma once

#include "common.h"
#include "stream.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench {

// One tunnel opened by the driver.
struct Tunnel {
  std::string id;
  std::string payload;    // probe: sent on the data connection, must come back
  bool handoff = false;   // hand the data connection over instead of probing
  bool keepOpen = false;  // probe: keep the connection after the echo
  Clock::time_point sent; // "open_tunnel" written
  Clock::time_point done; // echo complete (probe) or handshake done (hand-off)
  bool finished = false;  // guarded by CloudSide's mutex
  bool ok = false;
  std::string error;
  Stream stream;          // hand-off (blocking), or probe with keepOpen (non-blocking)
  std::string got;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

class CloudSide {
 public:
  CloudSide();
  ~CloudSide();
  // With a context, the cloud side speaks TLS on every connection.
  void start(SSL_CTX* tls = nullptr);
  int port() const { return port_; }
  bool waitRegistered(double seconds);

  // Writes one "open_tunnel" message per tunnel to `target`, all in one write.
  void open(const std::vector<TunnelPtr>& tunnels, const std::string& target);
  // Waits until every tunnel finished or the time ran out; false on time-out.
  bool wait(const std::vector<TunnelPtr>& tunnels, double seconds);
  // Opens `count` tunnels at once and returns their data connections as
  // blocking streams; an invalid stream for each that failed.
  std::vector<Stream> openHandoffs(const std::string& target, int count, double seconds);
  Stream openHandoff(const std::string& target, double seconds);
  TunnelPtr newTunnel();
  // What the TLS handshake of the last data connection negotiated.
  std::string negotiated();

 private:
  struct Conn;
  void loop();
  void onEvent(Conn& c, uint32_t events);
  bool upgrade(Conn& c);
  bool feedProbe(Conn& c, char* data, size_t n);
  void finish(Conn& c, bool ok, const std::string& error, bool keep);
  void drop(Conn& c);
  void watch(Conn& c);
  void controlReader(std::string early);

  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  int ep_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread loopThread_;
  std::thread controlThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, TunnelPtr> pending_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  bool registered_ = false;
  std::string negotiated_;  // guarded by mu_
  // The control connection, non-blocking; its reads and writes take ctlMu_
  // (one TLS object must not be used by two threads at once).
  std::mutex ctlMu_;
  Stream control_;
  uint64_t nextId_ = 1;
};

}  // namespace bench
