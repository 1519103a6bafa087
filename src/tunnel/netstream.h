// A connection to a target or server port: plain TCP or TLS over TCP, used
// through one interface by the relay and the checks.
#pragma once

#include "tunnel/io.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

namespace cv {

using tcp = asio::ip::tcp;

class NetStream {
 public:
  explicit NetStream(tcp::socket socket);
  explicit NetStream(std::unique_ptr<asio::ssl::stream<tcp::socket>> tls);

  asio::awaitable<size_t> readSome(asio::mutable_buffer buffer, boost::system::error_code& ec);
  asio::awaitable<void> writeAll(asio::const_buffer buffer, boost::system::error_code& ec);
  // Closes the TCP connection at once (no TLS close_notify). Safe to call twice.
  void close();
  tcp::socket& socket();
  bool isTls() const { return tls_ != nullptr; }

 private:
  tcp::socket plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
};

}  // namespace cv
