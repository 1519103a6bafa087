/*
 * Reads and writes a TCP socket with direct system calls that return at once, and turns errno into
 * Asio error codes. Both transfer functions retry on EINTR and report any other failure through
 * `ec`. A caller that gets would_block awaits waitReady() and then tries again.
 */
#include "net/socketcalls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace cv {

// Call it straight after the failed call, before anything else can change errno.
boost::system::error_code lastError() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return {errno, boost::system::system_category()};
}

size_t recvNow(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // An empty buffer also makes recv return 0, which must not pass for the end of the stream.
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

size_t sendNow(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
               boost::system::error_code& ec) {
  iovec iov[16];
  size_t count = 0;
  for (const auto& b : buffers) {
    if (count == std::size(iov)) break;
    iov[count++] = {const_cast<void*>(b.data()), b.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE.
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

asio::awaitable<boost::system::error_code> waitReady(asio::ip::tcp::socket& socket,
                                                     asio::ip::tcp::socket::wait_type type, const bool& cancelled) {
  if (cancelled) co_return asio::error::operation_aborted;
  auto [ec] = co_await socket.async_wait(type, asio::as_tuple(asio::use_awaitable));
  // The wait can succeed just as the flag is set, so it is read again; the flag must outlive this
  // coroutine.
  if (!ec && cancelled) ec = asio::error::operation_aborted;
  co_return ec;
}

}  // namespace cv
