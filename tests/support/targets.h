// Real targets for end-to-end tests, on loopback: a TCP echo server, a server
// that says something and hangs up, a TLS echo server, and a fake SQL Server
// Browser on UDP. Each runs on threads of its own until destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cvtest {

class TcpServer {
 public:
  // `serve` runs on a thread of its own for every accepted connection (fd);
  // the server closes the fd after `serve` returned.
  explicit TcpServer(std::function<void(int fd)> serve, const std::string& host = "127.0.0.1");
  ~TcpServer();
  int port() const { return port_; }
  std::string addr() const;
  int accepted() const { return accepted_; }

 private:
  std::string host_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::function<void(int)> serve_;
  std::thread acceptor_;
  // A connection's fd is closed as soon as `serve` returns; finished threads
  // are joined by the acceptor, so a server that sees many short connections
  // holds only the live ones.
  struct Conn {
    int fd;
    bool done = false;  // guarded by mu_
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<Conn> conn;
  };
  void reapFinished();
  std::mutex mu_;
  std::vector<Worker> workers_;
};

// Echoes every byte until the client ends.
std::unique_ptr<TcpServer> echoServer(const std::string& host = "127.0.0.1");
// Sends `greeting`, then closes the connection.
std::unique_ptr<TcpServer> greetAndCloseServer(std::string greeting);
// Collects what each connection sends (all connections appended) until EOF.
struct Recorder {
  std::mutex mu;
  std::string data;
  std::atomic<int> ended{0};
  std::string snapshot() {
    std::lock_guard l(mu);
    return data;
  }
};
std::unique_ptr<TcpServer> recordingServer(std::shared_ptr<Recorder> rec);

// A TLS server (certificate and key as PEM files) that records the first
// bytes of each connection and echoes everything.
std::unique_ptr<TcpServer> tlsEchoServer(const std::string& certFile, const std::string& keyFile,
                                         std::shared_ptr<Recorder> rec);

// Answers SQL Server Browser instance requests on `ip`:1434 (IPv4 or IPv6)
// with `response` (the whole datagram), or never when there is none; counts
// the requests. A silent one shares its port with other silent ones (tests
// running at the same time on ::1).
class FakeSqlBrowser {
 public:
  FakeSqlBrowser(const std::string& ip, std::optional<std::string> response);
  ~FakeSqlBrowser();
  int requests() const { return requests_; }
  std::string lastRequest();

 private:
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::optional<std::string> response_;
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

// An SSRP server response datagram holding `data`.
std::string ssrpResponse(const std::string& data);

// A loopback address of this test process's own, 127.X.Y.`last` with X and Y
// from the process ID: services on fixed ports (1434) do not collide with
// those of tests that run at the same time.
std::string ownLoopbackIp(int last);

}  // namespace cvtest
