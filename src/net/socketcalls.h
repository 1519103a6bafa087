// The system calls of a non-blocking TCP socket, made directly: an
// asynchronous operation that could finish at once still costs a trip
// through the event loop (a queued handler and a poll), so sockets are read
// and written at once and waited on only when they would block.
// socketcalls_posix.cpp and socketcalls_windows.cpp make the calls.
#pragma once

#include "net/io.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>

namespace cv {

// Makes the socket fit for the calls below and for OpenSSL's own reads of
// it: they must not block. Asio leaves a connected POSIX socket
// non-blocking; a Windows socket starts blocking and stays so under IOCP.
void allowDirectCalls(asio::ip::tcp::socket& socket);
// Reads what is there: eof at the end of the stream, would_block when
// nothing is there yet.
size_t recvNow(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, boost::system::error_code& ec);
// The same into the buffers in order (the first 16), with one call.
size_t recvManyNow(asio::ip::tcp::socket& socket, std::span<const asio::mutable_buffer> buffers,
                   boost::system::error_code& ec);
// Writes what the socket takes of the buffers (the first 16), with one call;
// would_block when it takes nothing now.
size_t sendNow(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
               boost::system::error_code& ec);
// Sends all of `buffer`, adding what went out to `sent`, also when it fails
// part way. `waited` is set when it had to wait for the socket; fails with
// operation_aborted when `cancelled` is set by the time it waited.
asio::awaitable<boost::system::error_code> sendAll(asio::ip::tcp::socket& socket, asio::const_buffer buffer,
                                                   size_t& sent, bool& waited, const bool& cancelled);
// The failure of the last socket call; would_block when it would have waited.
boost::system::error_code lastError();
// Waits until the socket is ready; operation_aborted when `cancelled` is set
// by the time it is.
asio::awaitable<boost::system::error_code> waitReady(asio::ip::tcp::socket& socket,
                                                     asio::ip::tcp::socket::wait_type type, const bool& cancelled);

}  // namespace cv
