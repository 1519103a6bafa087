// A stream that always keeps one read pending on the stream below it, so that
// a server notices the client going away while it works on a request, not
// only when it reads the next one.
#pragma once

#include "net/io.h"

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace cv {

namespace detail {

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <typename T>
auto& streamOf(T& s) {
  if constexpr (IsSharedPtr<T>::value) {
    return *s;
  } else {
    return s;
  }
}

// Closes a socket (close(ec)) or a pipe end (close()) without throwing.
template <typename S>
void closeQuietly(S& s) {
  if constexpr (requires(S& x, boost::system::error_code& ec) { x.close(ec); }) {
    boost::system::error_code ec;
    s.close(ec);
  } else {
    s.close();
  }
}

}  // namespace detail

// `Next` is a stream (a TCP socket, a TLS stream) or a shared_ptr to one (a
// pipe end); the wrapper owns it and closes its lowest layer when it ends.
// Used from the stream's executor only.
template <typename Next>
class ReadAheadStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, size_t)>;

  // Bytes read ahead at most.
  static constexpr size_t kReadAheadLimit = 64 * 1024;

  explicit ReadAheadStream(Next next) : s_(std::make_shared<State>(std::move(next))) { pump(s_); }
  ~ReadAheadStream() { close(); }
  ReadAheadStream(const ReadAheadStream&) = delete;
  ReadAheadStream& operator=(const ReadAheadStream&) = delete;

  executor_type get_executor() const { return s_->ex; }

  // Cancelled once a read on the connection has failed (the peer went away).
  const std::shared_ptr<CancelScope>& gone() const { return s_->gone; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [s = s_](auto handler, asio::mutable_buffer b) {
          s->waiter.emplace(b, Handler(std::move(handler)));
          serve(s);
          pump(s);
        },
        token, first);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return s_->next().async_write_some(buffers, std::forward<Token>(token));
  }

  void close() { detail::closeQuietly(boost::beast::get_lowest_layer(s_->next())); }

 private:
  struct State {
    explicit State(Next n) : stream(std::move(n)), ex(detail::streamOf(stream).get_executor()) {}
    auto& next() { return detail::streamOf(stream); }

    Next stream;
    executor_type ex;
    std::string data;               // read ahead, not yet taken
    boost::system::error_code err;  // of the read that ended the input
    bool reading = false;
    std::optional<std::pair<asio::mutable_buffer, Handler>> waiter;
    std::shared_ptr<CancelScope> gone = std::make_shared<CancelScope>();
    std::array<char, 16384> chunk{};
  };

  static void pump(const std::shared_ptr<State>& s) {
    if (s->reading || s->err || s->data.size() >= kReadAheadLimit) return;
    s->reading = true;
    s->next().async_read_some(asio::buffer(s->chunk),
                              asio::bind_executor(s->ex, [s](boost::system::error_code ec, size_t n) {
                                s->reading = false;
                                s->data.append(s->chunk.data(), n);
                                if (ec) {
                                  s->err = ec;
                                  s->gone->cancel();
                                }
                                serve(s);
                                pump(s);
                              }));
  }

  // Completes a waiting read when there is data or the input has ended.
  static void serve(const std::shared_ptr<State>& s) {
    if (!s->waiter || (s->data.empty() && !s->err && s->waiter->first.size() > 0)) return;
    auto [b, handler] = std::move(*s->waiter);
    s->waiter.reset();
    size_t n = std::min(b.size(), s->data.size());
    std::memcpy(b.data(), s->data.data(), n);
    s->data.erase(0, n);
    boost::system::error_code ec = (n == 0 && b.size() > 0) ? s->err : boost::system::error_code{};
    // Never complete inside the initiating call.
    asio::post(s->ex, [h = std::move(handler), ec, n, fallback = s->ex]() mutable {
      auto ex = asio::get_associated_executor(h, fallback);
      asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace cv
