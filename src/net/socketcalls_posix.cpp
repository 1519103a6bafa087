#include "net/socketcalls.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace cv {

namespace {

constexpr size_t kMaxBuffers = 16;

template <typename Buffers>
size_t fillIovecs(const Buffers& buffers, iovec (&iov)[kMaxBuffers]) {
  const size_t count = std::min(buffers.size(), kMaxBuffers);
  for (size_t i = 0; i < count; i++) iov[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
  return count;
}

}  // namespace

// Asio's asynchronous connect leaves the socket non-blocking, and the calls
// below say MSG_DONTWAIT besides.
void allowDirectCalls(asio::ip::tcp::socket&) {}

boost::system::error_code lastError() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return {errno, boost::system::system_category()};
}

size_t recvNow(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0 || (n == 0 && buffer.size() == 0)) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = lastError();
    return 0;
  }
}

size_t recvManyNow(asio::ip::tcp::socket& socket, std::span<const asio::mutable_buffer> buffers,
                   boost::system::error_code& ec) {
  iovec iov[kMaxBuffers];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = fillIovecs(buffers, iov);
  ssize_t got;
  do {
    got = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec = lastError();
    return 0;
  }
  ec = got == 0 ? boost::system::error_code(asio::error::eof) : boost::system::error_code();
  return static_cast<size_t>(got);
}

size_t sendNow(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
               boost::system::error_code& ec) {
  iovec iov[kMaxBuffers];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = fillIovecs(buffers, iov);
  for (;;) {
    ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = lastError();
    return 0;
  }
}

asio::awaitable<boost::system::error_code> sendAll(asio::ip::tcp::socket& socket, asio::const_buffer buffer,
                                                   size_t& sent, bool& waited, const bool& cancelled) {
  while (buffer.size() > 0) {
    boost::system::error_code ec;
    const asio::const_buffer rest[1] = {buffer};
    const size_t n = sendNow(socket, rest, ec);
    sent += n;
    buffer += n;
    if (ec == asio::error::would_block) {
      waited = true;
      ec = co_await waitReady(socket, asio::ip::tcp::socket::wait_write, cancelled);
    }
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace cv
