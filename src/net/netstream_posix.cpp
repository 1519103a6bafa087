// Plain TCP read and written at once, waiting for readiness only when the
// socket would block (see socketcalls.h).
#include "net/netstream.h"

#include "net/socketcalls.h"

#include <algorithm>

namespace cv {

asio::awaitable<size_t> NetStream::readSome(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  if (cancelled_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  if (tls_) co_return co_await readSomeTls(buffer, ec);
  for (;;) {
    size_t n = recvNow(plain_, buffer, ec);
    if (ec != asio::error::would_block) {
      co_await yieldIfLongRun(n);
      co_return n;
    }
    run_ = 0;
    ec = co_await waitReady(plain_, tcp::socket::wait_read, cancelled_);
    if (ec) co_return 0;
  }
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

asio::awaitable<size_t> NetStream::writeAll(std::span<asio::const_buffer> buffers, boost::system::error_code& ec) {
  if (cancelled_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  if (tls_) co_return co_await writeAllTls(buffers, ec);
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

}  // namespace cv
