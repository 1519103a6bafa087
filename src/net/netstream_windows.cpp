// Plain TCP through completion-based reads and writes, which Asio runs on
// IOCP: waiting for readiness, as the POSIX build does, would go through
// Asio's select thread for writes and cost a second operation per read.
// Every operation already passes through the event loop here, so no run of
// operations needs breaking up (yieldIfLongRun).
#include "net/netstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace cv {

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<size_t> NetStream::readSome(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  if (cancelled_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  if (tls_) co_return co_await readSomeTls(buffer, ec);
  auto [readEc, n] = co_await plain_.async_read_some(buffer, awaitTuple);
  ec = readEc;
  co_return n;
}

asio::awaitable<size_t> NetStream::readMany(std::span<const asio::mutable_buffer> buffers, size_t* sizes,
                                            boost::system::error_code& ec) {
  if (tls_ || buffers.size() == 1) {
    sizes[0] = co_await readSome(buffers[0], ec);
    co_return ec ? 0 : 1;
  }
  if (cancelled_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  // One read scattered over all the buffers.
  auto [readEc, n] = co_await plain_.async_read_some(buffers, awaitTuple);
  ec = readEc;
  if (ec) co_return 0;
  co_return spread(n, buffers, sizes);
}

asio::awaitable<size_t> NetStream::writeAll(std::span<asio::const_buffer> buffers, boost::system::error_code& ec) {
  if (cancelled_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  if (tls_) co_return co_await writeAllTls(buffers, ec);
  // Gathered writes until all is sent.
  auto [writeEc, n] = co_await asio::async_write(plain_, buffers, awaitTuple);
  ec = writeEc;
  co_return n;
}

}  // namespace cv
