#include "net/netstream.h"

#include "net/socketcalls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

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

asio::awaitable<size_t> NetStream::readSomeTls(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  bool waited = false;
  size_t n = co_await tls_->readSome(buffer, ec, waited);
  if (waited) run_ = 0;
  if (!ec) co_await yieldIfLongRun(n);
  co_return n;
}

asio::awaitable<size_t> NetStream::writeAllTls(std::span<asio::const_buffer> buffers, boost::system::error_code& ec) {
  bool waited = false;
  size_t n = co_await tls_->writeAll(buffers, ec, waited);
  if (waited) run_ = 0;
  if (!ec) co_await yieldIfLongRun(n);
  co_return n;
}

size_t NetStream::spread(size_t bytes, std::span<const asio::mutable_buffer> buffers, size_t* sizes) {
  size_t filled = 0;
  while (bytes > 0) {
    sizes[filled] = std::min(bytes, buffers[filled].size());
    bytes -= sizes[filled++];
  }
  return filled;
}

size_t NetStream::tryReadMany(std::span<const asio::mutable_buffer> buffers, size_t* sizes,
                              boost::system::error_code& ec) {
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
  const size_t got = recvManyNow(plain_, buffers, ec);
  if (ec) return 0;
  ec = asio::error::would_block;
  return spread(got, buffers, sizes);
}

asio::awaitable<size_t> NetStream::writeAll(asio::const_buffer buffer, boost::system::error_code& ec) {
  // Lives in the coroutine frame, so the span stays valid while the write is suspended.
  asio::const_buffer one[1] = {buffer};
  co_return co_await writeAll(std::span<asio::const_buffer>(one), ec);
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
    // A peer that keeps sending faster than this reads would keep the loop
    // from ever waiting: the limit holds for it too, and the thread is given
    // to others now and then.
    for (int reads = 1; !deadline.expired(); ++reads) {
      boost::system::error_code readEc;
      recvNow(s, asio::buffer(sink), readEc);
      if (!readEc) {
        if (reads % kRunLimit == 0) co_await asio::post(s.get_executor(), asio::use_awaitable);
        continue;
      }
      if (readEc != asio::error::would_block) break;
      // Waiting to read is a completion of its own also on Windows (a read of no bytes).
      auto [waitEc] = co_await s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waitEc) break;
    }
  }
  s.close(ec);
}

tcp::socket& NetStream::socket() { return tls_ ? tls_->socket() : plain_; }

}  // namespace cv
