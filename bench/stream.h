// A connection of the driver: a socket, plain or with TLS (OpenSSL).
// TLS output collects in a buffer of our own and leaves in one send() per
// write instead of one per 16 KiB record; bulk streams read many records per
// recv() (read-ahead with a large buffer). The driver costs the same for
// every relay it measures, and as little as it reasonably can.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <sys/types.h>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace bench {

// The one cipher suite every TLS relay is measured with (TLS 1.3 only).
constexpr const char* kCipherSuite = "TLS_AES_256_GCM_SHA384";

class Stream {
 public:
  Stream();
  explicit Stream(int fd);                    // plain
  Stream(int fd, SSL_CTX* ctx, bool server);  // TLS; the handshake is still to do
  Stream(Stream&& o) noexcept;
  Stream& operator=(Stream&& o) noexcept;
  ~Stream();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  bool tls() const { return tls_ != nullptr; }

  // One step of the TLS handshake: 1 done, 0 waiting for the peer, -1 failed.
  int handshake();
  // The whole handshake, waiting up to `seconds`; keeps the socket's mode.
  bool handshakeNow(double seconds);
  // "TLSv1.3 TLS_AES_256_GCM_SHA384", or "plain".
  std::string negotiated() const;
  // TLS records received so far and the bytes they carried (0 for plain):
  // how a relay cuts its output into records costs its peer too.
  std::pair<uint64_t, uint64_t> recordsReceived() const;

  // >0: bytes read; 0: the stream ended; -1: nothing yet (non-blocking); -2: failed.
  ssize_t readSome(char* buf, size_t n);
  // True while TLS holds bytes it already took from the socket, which epoll cannot see.
  bool buffered() const;
  // Writes every byte, waiting for the socket as needed in either mode.
  bool writeAll(const char* p, size_t n);
  bool writeAll(std::string_view s) { return writeAll(s.data(), s.size()); }
  // Non-blocking: takes what the socket takes now (TLS: all `n` bytes or,
  // while earlier output is still queued, none); -1 when the connection failed.
  ssize_t writeSome(const char* p, size_t n);
  // Sends queued TLS output: 1 none left, 0 some left (the socket is full), -1 failed.
  int flush();
  bool pending() const;

  void setBlocking(bool on);
  // Reads up to 256 KiB of records per recv() from now on.
  void bulk();
  // Sends close_notify when it can and closes the socket.
  void close();

  struct Tls;  // the OpenSSL state, in stream.cpp

 private:
  bool waitFor(short events, int ms);
  int fd_ = -1;
  std::unique_ptr<Tls> tls_;
};

// Throwaway certificates made with the openssl command: a CA, and a server
// certificate for 127.0.0.1 and localhost that it signed.
struct TlsFiles {
  std::string ca;    // for SSL_CERT_FILE and the driver's own checks
  std::string cert;  // server certificate followed by the CA
  std::string key;
};
bool makeCertificates(const std::string& dir, TlsFiles& out);

// TLS 1.3 with kCipherSuite only. The server sends no session tickets.
SSL_CTX* serverContext(const TlsFiles& files);
SSL_CTX* clientContext(const TlsFiles& files);

}  // namespace bench
