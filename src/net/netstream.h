// A connection to a target or server port: plain TCP or TLS over TCP, used
// through one interface by the relay and the checks.
#pragma once

#include "net/io.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <span>

namespace cv {

using tcp = asio::ip::tcp;

class NetStream {
 public:
  explicit NetStream(tcp::socket socket);
  explicit NetStream(std::unique_ptr<asio::ssl::stream<tcp::socket>> tls);

  asio::awaitable<size_t> readSome(asio::mutable_buffer buffer, boost::system::error_code& ec);
  // Reads what is there into the buffers without waiting, one read per
  // buffer, all with one system call, until a read finds nothing more.
  // Returns how many buffers got bytes (sizes[i] each). `ec` tells how the
  // reads ended: would_block when there was no more (always on TLS), eof at
  // the end of the stream, or the error.
  size_t tryReadMany(std::span<const asio::mutable_buffer> buffers, size_t* sizes, boost::system::error_code& ec);
  asio::awaitable<void> writeAll(asio::const_buffer buffer, boost::system::error_code& ec);
  // Writes the buffers in order, with as few system calls as the socket takes; `buffers` is used up.
  asio::awaitable<void> writeAll(std::span<asio::const_buffer> buffers, boost::system::error_code& ec);
  // Closes the TCP connection at once (no TLS close_notify). Safe to call twice.
  void close();
  // Closes so that what was written is still delivered: ends writing (the
  // peer reads the end after the last bytes), drops input that arrived
  // unread (closing with unread input would reset the connection and lose
  // the bytes still in flight), then closes. Safe to call twice.
  void closeGracefully();
  tcp::socket& socket();
  bool isTls() const { return tls_ != nullptr; }

 private:
  // Gives the thread to other connections after this many operations in a
  // row that finished without waiting.
  static constexpr int kRunLimit = 16;
  asio::awaitable<void> yieldIfLongRun();

  tcp::socket plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  int run_ = 0;
};

}  // namespace cv
