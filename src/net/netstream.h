// A connection to a target or server port: plain TCP or TLS over TCP, used
// through one interface by the relay and the checks. Plain TCP is read and
// written as each platform does it best (netstream_posix.cpp,
// netstream_windows.cpp).
#pragma once

#include "net/io.h"
#include "net/tlssocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <span>

namespace cv {

using tcp = asio::ip::tcp;

class NetStream {
 public:
  explicit NetStream(tcp::socket socket);
  explicit NetStream(std::unique_ptr<TlsSocket> tls);

  asio::awaitable<size_t> readSome(asio::mutable_buffer buffer, boost::system::error_code& ec);
  // Reads what is there without waiting, filling the buffers in order, as
  // back-to-back reads of one buffer each would, with one system call.
  // Returns how many buffers got bytes (sizes[i] each). `ec` tells how the
  // read ended: would_block when the bytes there were taken (always on
  // TLS), eof at the end of the stream, or the error.
  size_t tryReadMany(std::span<const asio::mutable_buffer> buffers, size_t* sizes, boost::system::error_code& ec);
  // The same, waiting until there is something to read: returns at least 1
  // with no error, or 0 with the error (eof at the end of the stream). Over
  // TLS it reads into the first buffer only.
  asio::awaitable<size_t> readMany(std::span<const asio::mutable_buffer> buffers, size_t* sizes,
                                   boost::system::error_code& ec);
  // Both writes return how many bytes went out, also when they failed part way.
  asio::awaitable<size_t> writeAll(asio::const_buffer buffer, boost::system::error_code& ec);
  // Writes the buffers in order, with as few system calls as the socket takes; `buffers` is used up.
  asio::awaitable<size_t> writeAll(std::span<asio::const_buffer> buffers, boost::system::error_code& ec);
  // Closes the TCP connection at once (no TLS close_notify). Safe to call twice.
  void close();
  // Ends the operations in progress and every later read and write (they
  // fail with operation_aborted); the connection stays open.
  void cancel();
  // Closes so that the peer receives everything written: ends writing (the
  // peer reads the end after the last bytes), then reads and drops what
  // still arrives until the peer ends too or `limit` passes, and closes.
  // Closing while the peer still sends would answer it with a reset, and a
  // reset throws away what the peer has not read yet. Safe to call twice.
  asio::awaitable<void> lingeringClose(std::chrono::steady_clock::duration limit);
  tcp::socket& socket();
  bool isTls() const { return tls_ != nullptr; }

 private:
  // Gives the thread to other connections after this many operations in a
  // row that finished without waiting, an operation counting once more for
  // every kRunStep bytes it moved: a bulk transfer moves up to half a MiB
  // per operation, and the others must not wait for several of those.
  static constexpr int kRunLimit = 16;
  static constexpr size_t kRunStep = 32768;
  asio::awaitable<void> yieldIfLongRun(size_t bytes);
  asio::awaitable<size_t> readSomeTls(asio::mutable_buffer buffer, boost::system::error_code& ec);
  asio::awaitable<size_t> writeAllTls(std::span<asio::const_buffer> buffers, boost::system::error_code& ec);
  // Where `bytes` read into `buffers` lie, as back-to-back reads of one
  // buffer each would have left them: sizes[i] each; returns how many got bytes.
  static size_t spread(size_t bytes, std::span<const asio::mutable_buffer> buffers, size_t* sizes);

  tcp::socket plain_;
  std::unique_ptr<TlsSocket> tls_;
  int run_ = 0;
  bool cancelled_ = false;
};

}  // namespace cv
