#include "net/socketcalls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <winsock2.h>

#include <algorithm>

namespace cv {

namespace {

constexpr size_t kMaxBuffers = 16;

template <typename Buffers>
DWORD fillWsaBufs(const Buffers& buffers, WSABUF (&bufs)[kMaxBuffers]) {
  const size_t count = std::min(buffers.size(), kMaxBuffers);
  for (size_t i = 0; i < count; i++) {
    // Winsock's lengths are 32 bits: a larger buffer is taken in part.
    bufs[i].len = static_cast<ULONG>(std::min<size_t>(buffers[i].size(), 1u << 30));
    bufs[i].buf = static_cast<char*>(const_cast<void*>(buffers[i].data()));
  }
  return static_cast<DWORD>(count);
}

}  // namespace

void allowDirectCalls(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;  // a socket that cannot be switched fails its first call instead
  if (socket.is_open() && !socket.non_blocking()) socket.non_blocking(true, ignored);
}

boost::system::error_code lastError() {
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return asio::error::would_block;
  return {e, boost::system::system_category()};
}

size_t recvNow(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, boost::system::error_code& ec) {
  const asio::mutable_buffer one[1] = {buffer};
  const size_t n = recvManyNow(socket, one, ec);
  if (ec == asio::error::eof && buffer.size() == 0) ec = {};
  return n;
}

size_t recvManyNow(asio::ip::tcp::socket& socket, std::span<const asio::mutable_buffer> buffers,
                   boost::system::error_code& ec) {
  allowDirectCalls(socket);
  WSABUF bufs[kMaxBuffers];
  const DWORD count = fillWsaBufs(buffers, bufs);
  DWORD got = 0;
  DWORD flags = 0;
  if (::WSARecv(socket.native_handle(), bufs, count, &got, &flags, nullptr, nullptr) != 0) {
    ec = lastError();
    return 0;
  }
  ec = got == 0 ? boost::system::error_code(asio::error::eof) : boost::system::error_code();
  return got;
}

size_t sendNow(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
               boost::system::error_code& ec) {
  allowDirectCalls(socket);
  WSABUF bufs[kMaxBuffers];
  const DWORD count = fillWsaBufs(buffers, bufs);
  DWORD sent = 0;
  if (::WSASend(socket.native_handle(), bufs, count, &sent, 0, nullptr, nullptr) != 0) {
    ec = lastError();
    return 0;
  }
  ec = {};
  return sent;
}

// A completion-based write: waiting until a socket can be written goes
// through Asio's select thread on Windows, which does not scale to
// thousands of connections; a write's completion comes through IOCP.
asio::awaitable<boost::system::error_code> sendAll(asio::ip::tcp::socket& socket, asio::const_buffer buffer,
                                                   size_t& sent, bool& waited, const bool& cancelled) {
  if (cancelled) co_return asio::error::operation_aborted;
  waited = true;
  auto [ec, n] = co_await asio::async_write(socket, buffer, asio::as_tuple(asio::use_awaitable));
  sent += n;
  co_return ec;
}

}  // namespace cv
