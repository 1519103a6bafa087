/*
 * Reads and writes a connection by trying the system call first and waiting for readiness only
 * when it would block. With `tls_` set, the work goes to the TLS socket instead; otherwise
 * `plain_` is used directly. Both paths share `run_`, which makes a busy connection give way to
 * others, and `cancelled_`, which once set refuses further reads and writes.
 */
#include "net/netstream.h"

#include "net/socketcalls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace cv {

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Relayed writes go out at once: with Nagle's algorithm a write smaller than
// a segment waits for the acknowledgement of the previous one.
void sendWithoutDelay(tcp::socket& socket) {
  boost::system::error_code ignored;
  if (socket.is_open()) socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

NetStream::NetStream(tcp::socket socket) : plain_(std::move(socket)) { sendWithoutDelay(plain_); }

// `plain_` is declared before `tls_`, so the executor is read before `tls` is moved away; the
// plain socket itself stays unopened.
NetStream::NetStream(std::unique_ptr<TlsSocket> tls) : plain_(tls->socket().get_executor()), tls_(std::move(tls)) {
  sendWithoutDelay(tls_->socket());
}

asio::awaitable<void> NetStream::yieldIfLongRun(size_t bytes) {
  // Small operations count 1 each, so the 16th in a row yields; one of 512 KiB counts 1 + 16 = 17
  // and yields by itself.
  run_ += 1 + static_cast<int>(bytes / kRunStep);
  if (run_ < kRunLimit) co_return;
  run_ = 0;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<size_t> NetStream::readSome(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  if (cancelled_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  if (tls_) {
    bool waited = false;
    size_t n = co_await tls_->readSome(buffer, ec, waited);
    // Waiting has already let other connections run, so the count starts again.
    if (waited) run_ = 0;
    if (!ec) co_await yieldIfLongRun(n);
    co_return n;
  }
  for (;;) {
    size_t n = recvNow(plain_, buffer, ec);
    // End of stream and real errors leave here as well, with `ec` set.
    if (ec != asio::error::would_block) {
      co_await yieldIfLongRun(n);
      co_return n;
    }
    run_ = 0;
    ec = co_await waitReady(plain_, tcp::socket::wait_read, cancelled_);
    if (ec) co_return 0;
  }
}

size_t NetStream::tryReadMany(std::span<const asio::mutable_buffer> buffers, size_t* sizes,
                              boost::system::error_code& ec) {
  constexpr size_t kMax = 16;
  if (cancelled_) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  if (tls_ || buffers.empty()) {
    ec = asio::error::would_block;
    return 0;
  }
  // One read into all the buffers: the kernel then takes the socket's lock,
  // and answers with a window update, once instead of once per buffer.
  iovec iov[kMax];
  // Buffers beyond the 16th are left for a later call.
  const size_t count = std::min(buffers.size(), kMax);
  for (size_t i = 0; i < count; i++) iov[i] = {buffers[i].data(), buffers[i].size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t got;
  do {
    // MSG_DONTWAIT keeps this call from blocking the thread, whatever mode the socket is in.
    got = ::recvmsg(plain_.native_handle(), &msg, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec = lastError();
    return 0;
  }
  // A receive with no room at all also returns 0, so the buffers must have some space.
  if (got == 0) {
    ec = asio::error::eof;
    return 0;
  }
  // 10000 bytes in buffers of 4096 give sizes 4096, 4096 and 1808, and a result of 3.
  size_t left = static_cast<size_t>(got), filled = 0;
  while (left > 0) {
    sizes[filled] = std::min(left, buffers[filled].size());
    left -= sizes[filled++];
  }
  // Set along with a successful count too, so callers look at the count first, as readMany does.
  ec = asio::error::would_block;
  return filled;
}

asio::awaitable<size_t> NetStream::readMany(std::span<const asio::mutable_buffer> buffers, size_t* sizes,
                                            boost::system::error_code& ec) {
  if (tls_ || buffers.size() == 1) {
    sizes[0] = co_await readSome(buffers[0], ec);
    co_return ec ? 0 : 1;
  }
  for (;;) {
    size_t got = tryReadMany(buffers, sizes, ec);
    if (got > 0) {
      ec = {};
      size_t bytes = 0;
      for (size_t i = 0; i < got; i++) bytes += sizes[i];
      co_await yieldIfLongRun(bytes);
      co_return got;
    }
    if (ec != asio::error::would_block) co_return 0;
    run_ = 0;
    ec = co_await waitReady(plain_, tcp::socket::wait_read, cancelled_);
    if (ec) co_return 0;
  }
}

asio::awaitable<size_t> NetStream::writeAll(asio::const_buffer buffer, boost::system::error_code& ec) {
  // Lives in the coroutine frame, so the span stays valid while the write is suspended.
  asio::const_buffer one[1] = {buffer};
  co_return co_await writeAll(std::span<asio::const_buffer>(one), ec);
}

asio::awaitable<size_t> NetStream::writeAll(std::span<asio::const_buffer> buffers, boost::system::error_code& ec) {
  if (cancelled_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  if (tls_) {
    bool waited = false;
    size_t n = co_await tls_->writeAll(buffers, ec, waited);
    if (waited) run_ = 0;
    if (!ec) co_await yieldIfLongRun(n);
    co_return n;
  }
  ec = {};
  size_t written = 0;
  for (;;) {
    while (!buffers.empty() && buffers.front().size() == 0) buffers = buffers.subspan(1);
    if (buffers.empty()) break;
    size_t n = sendNow(plain_, buffers, ec);
    if (ec == asio::error::would_block) {
      run_ = 0;
      ec = co_await waitReady(plain_, tcp::socket::wait_write, cancelled_);
      if (ec) co_return written;
      continue;
    }
    if (ec) co_return written;
    written += n;
    // When 120 bytes go out of buffers of 100 and 50, the first becomes empty and the second keeps
    // 30; the next round skips the empty one and sends the rest.
    for (auto& b : buffers) {
      size_t used = std::min(n, b.size());
      b += used;
      n -= used;
      if (n == 0) break;
    }
  }
  co_await yieldIfLongRun(written);
  co_return written;
}

void NetStream::close() {
  boost::system::error_code ignored;
  socket().close(ignored);
}

void NetStream::cancel() {
  // Stays set, so reads and writes started later fail without touching the socket.
  cancelled_ = true;
  if (tls_) {
    tls_->cancel();
    return;
  }
  boost::system::error_code ignored;
  plain_.cancel(ignored);
}

// Does not look at `cancelled_`, so it also works after cancel(). On TLS it handles the raw TCP
// bytes, which are dropped undecrypted.
asio::awaitable<void> NetStream::lingeringClose(std::chrono::steady_clock::duration limit) {
  tcp::socket& s = socket();
  if (!s.is_open()) co_return;
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    Deadline deadline(s.get_executor(), limit, [&s] {
      boost::system::error_code ignored;
      s.cancel(ignored);
    });
    // What arrives is dropped: one buffer per thread serves every closing connection.
    thread_local char sink[16384];
    for (;;) {
      ssize_t n = ::recv(s.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      // The deadline's cancel ends only a wait already in progress, so expiry is checked before
      // starting another.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || deadline.expired()) break;
      auto [waitEc] = co_await s.async_wait(tcp::socket::wait_read, awaitTuple);
      if (waitEc) break;
    }
  }
  s.close(ec);
}

tcp::socket& NetStream::socket() { return tls_ ? tls_->socket() : plain_; }

}  // namespace cv
