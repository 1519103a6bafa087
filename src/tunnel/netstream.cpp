/*
 * Gives a plain TCP socket and a TLS stream one interface: whether tls_ is set picks the path, and
 * reads and writes report errors through ec instead of exceptions.
 */
#include "tunnel/netstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace cv {

namespace {

// Relayed writes go out at once: with Nagle's algorithm a write smaller than
// a segment waits for the acknowledgement of the previous one.
void sendWithoutDelay(tcp::socket& socket) {
  boost::system::error_code ignored;
  if (socket.is_open()) socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

NetStream::NetStream(tcp::socket socket) : plain_(std::move(socket)) { sendWithoutDelay(plain_); }

// The initialiser of plain_ reads tls before it is moved from, so plain_ must be declared ahead of
// tls_. With TLS, plain_ stays unopened.
NetStream::NetStream(std::unique_ptr<asio::ssl::stream<tcp::socket>> tls)
    : plain_(tls->get_executor()), tls_(std::move(tls)) {
  sendWithoutDelay(tls_->next_layer());
}

asio::awaitable<size_t> NetStream::readSome(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [e, n] = tls_ ? co_await tls_->async_read_some(buffer, token) : co_await plain_.async_read_some(buffer, token);
  ec = e;
  co_return n;
}

asio::awaitable<void> NetStream::writeAll(asio::const_buffer buffer, boost::system::error_code& ec) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [e, n] = tls_ ? co_await asio::async_write(*tls_, buffer, token) : co_await asio::async_write(plain_, buffer, token);
  ec = e;
}

void NetStream::close() {
  boost::system::error_code ignored;
  // Closes the TCP socket directly, under TLS without a TLS shutdown message; pending reads and
  // writes end with an error.
  socket().close(ignored);
}

tcp::socket& NetStream::socket() { return tls_ ? tls_->next_layer() : plain_; }

}  // namespace cv
