// A synchronous in-memory pipe with Asio stream semantics, and the listener
// that hands pipe ends to an in-process HTTP server. A write completes only
// when the other end has read all of it; closing one end makes reads on the
// other report the end of the stream and writes on it fail.
#pragma once

#include "net/io.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <utility>

namespace cv {

namespace detail {
struct PipeState;
}

class MemPipeEnd {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, size_t)>;

  MemPipeEnd(std::shared_ptr<detail::PipeState> state, int side, executor_type ex);
  ~MemPipeEnd();
  MemPipeEnd(const MemPipeEnd&) = delete;
  MemPipeEnd& operator=(const MemPipeEnd&) = delete;

  executor_type get_executor() const { return ex_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, asio::mutable_buffer b) { startRead(b, Handler(std::move(handler))); }, token,
        firstBuffer<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, asio::const_buffer b) { startWrite(b, Handler(std::move(handler))); }, token,
        firstBuffer<asio::const_buffer>(buffers));
  }

  // Closes this end; safe to call more than once.
  void close();

 private:
  template <typename Buffer, typename Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  void startRead(asio::mutable_buffer b, Handler h);
  void startWrite(asio::const_buffer b, Handler h);

  std::shared_ptr<detail::PipeState> state_;
  int side_;
  executor_type ex_;
};

// Two connected ends; each end's handlers default to its own executor.
std::pair<std::shared_ptr<MemPipeEnd>, std::shared_ptr<MemPipeEnd>> makeMemPipe(const asio::any_io_executor& a,
                                                                                const asio::any_io_executor& b);

// A listener whose connections are pipe ends handed over by push().
class memListener {
 public:
  memListener();
  // Waits until an Accept takes `conn` (true) or the listener closes (false).
  asio::awaitable<bool> push(std::shared_ptr<MemPipeEnd> conn);
  // The next handed-over connection; an error (bad_descriptor, as for a
  // closed socket) once the listener is closed.
  asio::awaitable<std::shared_ptr<MemPipeEnd>> Accept(boost::system::error_code& ec);
  void Close();

 private:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<MemPipeEnd>)>;
  Channel conns_;
  OneShot closed_;
};

}  // namespace cv
