// The cloud side of the benchmark: a minimal WebSocket server on loopback
// that takes the gateway's control connection, sends "open_tunnel" messages
// and accepts the data connections. One epoll thread does the handshakes and
// the set-up probes; bulk tests take a data connection over as a blocking
// socket.
#pragma once

#include "common.h"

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
  int fd = -1;            // hand-off, or probe with keepOpen
  std::string got;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

class CloudSide {
 public:
  CloudSide();
  ~CloudSide();
  void start();
  int port() const { return port_; }
  bool waitRegistered(double seconds);

  // Writes one "open_tunnel" message per tunnel to `target`, all in one write.
  void open(const std::vector<TunnelPtr>& tunnels, const std::string& target);
  // Waits until every tunnel finished or the time ran out; false on time-out.
  bool wait(const std::vector<TunnelPtr>& tunnels, double seconds);
  // Opens one tunnel and returns its data connection as a blocking socket.
  int openHandoff(const std::string& target, double seconds);
  TunnelPtr newTunnel();

 private:
  struct Conn;
  void loop();
  void onReadable(Conn& c);
  void handshake(Conn& c);
  void feedProbe(Conn& c, char* data, size_t n);
  void finish(Conn& c, bool ok, const std::string& error, bool keep);
  void controlReader();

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
  int controlFd_ = -1;
  bool registered_ = false;
  std::mutex writeMu_;  // control connection writes
  uint64_t nextId_ = 1;
};

}  // namespace bench
