// The client side of TLS over a TCP socket, driven by the socket's
// readiness (on Windows, writes by their completion). OpenSSL reads the socket itself (several records per read) and
// writes its records into memory of ours, which goes out with one send per
// write however many records it holds: a bulk transfer costs a system call
// per half MiB rather than one per 16 KiB record, and no copy through a
// buffer pair. Errors are reported with the codes Asio's TLS stream uses:
// OpenSSL's in the SSL category, stream_truncated for a TCP end without
// close_notify, eof after close_notify, the socket's own otherwise.
//
// All calls are made from the socket's executor; one reader and one writer
// may be active at once.
#pragma once

#include "net/io.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <span>
#include <vector>

typedef struct ssl_st SSL;

namespace cv {

class TlsSocket {
 public:
  // A client over the connected `socket`, with the settings of `context`.
  TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& context);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  SSL* native_handle() { return ssl_; }
  asio::ip::tcp::socket& socket() { return socket_; }

  asio::awaitable<boost::system::error_code> handshake();
  // Reads what has arrived, at least one byte. `waited` tells whether it
  // had to wait for the socket.
  asio::awaitable<size_t> readSome(asio::mutable_buffer buffer, boost::system::error_code& ec, bool& waited);
  // Writes every buffer; returns the bytes of the buffers that went out
  // whole when it fails. `buffers` is left as it was.
  asio::awaitable<size_t> writeAll(std::span<asio::const_buffer> buffers, boost::system::error_code& ec,
                                   bool& waited);
  // Ends the waits in progress and makes every later call fail with
  // operation_aborted.
  void cancel();

  // Where OpenSSL's records go (the BIO's data).
  struct Output {
    std::vector<char> bytes;
    size_t sent = 0;        // of `bytes`, already sent
    uint64_t appended = 0;  // in all, ever
  };

 private:
  boost::system::error_code failure(int ret);
  asio::awaitable<boost::system::error_code> wait(asio::ip::tcp::socket::wait_type type, bool& waited);
  // Sends what OpenSSL wrote, holding the send side.
  asio::awaitable<boost::system::error_code> flush(bool& waited);
  asio::awaitable<boost::system::error_code> flushLocked(bool& waited);
  asio::awaitable<boost::system::error_code> sendWhatReadingMade(bool& waited);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  Output out_;
  AsyncMutex sendLock_;
  bool cancelled_ = false;
  boost::system::error_code readError_;  // met after bytes were read: reported by the next read
};

}  // namespace cv
