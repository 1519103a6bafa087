#include "support/targets.h"

#include "support/socketapi.h"
#include "support/sockets.h"

#include <openssl/ssl.h>
#include <stdexcept>

namespace cvtest {

TcpServer::TcpServer(std::function<void(int)> serve, const std::string& host) : host_(host), serve_(std::move(serve)) {
  listenFd_ = listenTcp(host, 1024);
  if (listenFd_ < 0) throw std::runtime_error("cannot listen on " + host);
  port_ = localPort(listenFd_);
  acceptor_ = std::thread([this] {
    for (;;) {
      if (!waitReadable(listenFd_, 100)) {
        if (stopping_) return;
        continue;
      }
      int fd = acceptSocket(listenFd_);
      if (fd < 0) continue;
      accepted_++;
      auto conn = std::make_shared<Conn>(Conn{fd});
      std::lock_guard l(mu_);
      reapFinished();
      workers_.push_back({std::thread([this, conn] {
                            serve_(conn->fd);
                            std::lock_guard l(mu_);
                            closeSocket(conn->fd);
                            conn->done = true;
                          }),
                          conn});
    }
  });
}

void TcpServer::reapFinished() {
  std::erase_if(workers_, [](Worker& w) {
    if (!w.conn->done) return false;
    w.thread.join();  // about to return: it only had to release the lock
    return true;
  });
}

TcpServer::~TcpServer() {
  stopping_ = true;
  acceptor_.join();
  closeSocket(listenFd_);
  std::vector<Worker> workers;
  {
    std::lock_guard l(mu_);
    for (auto& w : workers_)
      if (!w.conn->done) shutdownSocket(w.conn->fd);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

std::string TcpServer::addr() const { return host_ + ":" + std::to_string(port_); }

std::unique_ptr<TcpServer> echoServer(const std::string& host) {
  return std::make_unique<TcpServer>([](int fd) {
    char buf[65536];
    for (;;) {
      long n = recvSome(fd, buf, sizeof buf);
      if (n <= 0 || !sendAll(fd, buf, static_cast<size_t>(n))) break;
    }
    shutdownSocket(fd);
  }, host);
}

std::unique_ptr<TcpServer> greetAndCloseServer(std::string greeting) {
  return std::make_unique<TcpServer>([greeting](int fd) {
    sendAll(fd, greeting);
    shutdownSocket(fd);
  });
}

std::unique_ptr<TcpServer> recordingServer(std::shared_ptr<Recorder> rec) {
  return std::make_unique<TcpServer>([rec](int fd) {
    char buf[65536];
    for (;;) {
      long n = recvSome(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard l(rec->mu);
      rec->data.append(buf, static_cast<size_t>(n));
    }
    rec->ended++;
  });
}

std::unique_ptr<TcpServer> tlsEchoServer(const std::string& certFile, const std::string& keyFile,
                                         std::shared_ptr<Recorder> rec) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the test certificate");
  }
  return std::make_unique<TcpServer>([ctx, rec](int fd) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[16384];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard l(rec->mu);
          rec->data.append(buf, static_cast<size_t>(n));
        }
        if (SSL_write(ssl, buf, n) <= 0) break;
      }
    }
    rec->ended++;
    SSL_free(ssl);
    shutdownSocket(fd);
  });
}

FakeSqlBrowser::FakeSqlBrowser(const std::string& ip, std::optional<std::string> response)
    : response_(std::move(response)) {
  sockaddr_storage a{};
  socklen_t size;
  if (ip.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(1434);
    ::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr);
    size = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(1434);
    ::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr);
    size = sizeof *a4;
  }
  fd_ = newSocket(a.ss_family, SOCK_DGRAM);
  if (!response_) sharePort(fd_);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0) {
    closeSocket(fd_);
    throw std::runtime_error("cannot bind " + ip + ":1434");
  }
  thread_ = std::thread([this] {
    char buf[4096];
    while (!stopping_) {
      if (!waitReadable(fd_, 100)) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      long n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      requests_++;
      {
        std::lock_guard l(mu_);
        last_.assign(buf, static_cast<size_t>(n));
      }
      if (response_) {
        ::sendto(fd_, response_->data(), static_cast<int>(response_->size()), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
}

FakeSqlBrowser::~FakeSqlBrowser() {
  stopping_ = true;
  thread_.join();
  closeSocket(fd_);
}

std::string FakeSqlBrowser::lastRequest() {
  std::lock_guard l(mu_);
  return last_;
}

std::string ssrpResponse(const std::string& data) {
  std::string out;
  out.push_back('\x05');
  // The length takes two bytes, low byte first: 300 bytes of data give 0x2C 0x01. Sizes above
  // 65535 do not fit.
  out.push_back(static_cast<char>(data.size() & 0xFF));
  out.push_back(static_cast<char>(data.size() >> 8));
  return out + data;
}

std::string ownLoopbackIp(int last) {
  int pid = processId();
  return "127." + std::to_string(pid / 250 % 250 + 1) + "." + std::to_string(pid % 250 + 1) + "." +
         std::to_string(last);
}

}  // namespace cvtest
