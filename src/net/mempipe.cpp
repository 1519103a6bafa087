/*
 * Moves bytes straight from one end's write buffer into the other end's read buffer, with no
 * storage in between. Both ends share one PipeState: a call that cannot finish parks its buffer
 * and handler there, and a later call from the opposite end copies under the mutex and posts the
 * completions. Closing either end finishes what is parked in both directions. memListener passes
 * such ends from push to Accept through a channel.
 */
#include "net/mempipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <optional>

namespace cv {

using boost::system::error_code;

namespace detail {

// The buffer is the caller's memory, not a copy, so it must stay valid until the handler runs.
struct PendingRead {
  asio::mutable_buffer buffer;
  MemPipeEnd::Handler handler;
  asio::any_io_executor ex;
};

struct PendingWrite {
  asio::const_buffer buffer;
  // Bytes the reader has already copied out; below buffer.size() as long as the write is parked.
  size_t done = 0;
  MemPipeEnd::Handler handler;
  asio::any_io_executor ex;
};

// Bytes travel in direction d from end d to end 1-d.
struct Direction {
  std::optional<PendingRead> read;    // of end 1-d
  std::optional<PendingWrite> write;  // of end d
};

// `mu` guards all of it. A direction holds a parked read or a parked write, but not both, since
// each start call uses up the opposite one before it parks its own.
struct PipeState {
  std::mutex mu;
  Direction dirs[2];
  bool closed[2] = {false, false};
};

}  // namespace detail

namespace {

void complete(MemPipeEnd::Handler h, const asio::any_io_executor& fallback, error_code ec, size_t n) {
  // Handlers run on the executor their owner chose (a coroutine's executor),
  // never inline on the thread of the other end.
  // Posting first keeps the call out of the pipe's lock.
  asio::post(fallback, [h = std::move(h), ec, n, fallback]() mutable {
    auto ex = asio::get_associated_executor(h, fallback);
    asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  });
}

}  // namespace

MemPipeEnd::MemPipeEnd(std::shared_ptr<detail::PipeState> state, int side, executor_type ex)
    : state_(std::move(state)), side_(side), ex_(std::move(ex)) {}

MemPipeEnd::~MemPipeEnd() { close(); }

void MemPipeEnd::startRead(asio::mutable_buffer b, Handler h) {
  std::unique_lock lock(state_->mu);
  auto& dir = state_->dirs[1 - side_];
  if (state_->closed[side_]) return complete(std::move(h), ex_, asio::error::operation_aborted, 0);
  if (b.size() == 0) return complete(std::move(h), ex_, {}, 0);
  if (dir.write) {
    auto& w = *dir.write;
    // With 10 bytes parked, a read of 4 gets 4 and leaves the write waiting at done = 4; a read of
    // 8 then gets the other 6 and completes the write with 10.
    size_t n = std::min(b.size(), w.buffer.size() - w.done);
    std::memcpy(b.data(), static_cast<const char*>(w.buffer.data()) + w.done, n);
    w.done += n;
    if (w.done == w.buffer.size()) {
      detail::PendingWrite finished = std::move(*dir.write);
      dir.write.reset();
      complete(std::move(finished.handler), finished.ex, {}, finished.done);
    }
    return complete(std::move(h), ex_, {}, n);
  }
  if (state_->closed[1 - side_]) return complete(std::move(h), ex_, asio::error::eof, 0);
  // One read may wait per direction; a second fails and leaves the first in place.
  if (dir.read) return complete(std::move(h), ex_, asio::error::in_progress, 0);
  dir.read = detail::PendingRead{b, std::move(h), ex_};
}

void MemPipeEnd::startWrite(asio::const_buffer b, Handler h) {
  std::unique_lock lock(state_->mu);
  auto& dir = state_->dirs[side_];
  if (state_->closed[side_]) return complete(std::move(h), ex_, asio::error::operation_aborted, 0);
  // Checked before the empty case, so even a write of no bytes reports that the peer has closed.
  if (state_->closed[1 - side_]) return complete(std::move(h), ex_, asio::error::broken_pipe, 0);
  if (b.size() == 0) return complete(std::move(h), ex_, {}, 0);
  if (dir.write) return complete(std::move(h), ex_, asio::error::in_progress, 0);
  size_t done = 0;
  if (dir.read) {
    detail::PendingRead r = std::move(*dir.read);
    dir.read.reset();
    done = std::min(r.buffer.size(), b.size());
    std::memcpy(r.buffer.data(), b.data(), done);
    complete(std::move(r.handler), r.ex, {}, done);
    if (done == b.size()) return complete(std::move(h), ex_, {}, done);
  }
  // Whatever a waiting read did not take stays parked: 10 bytes against a read of 4 park with done
  // = 4.
  dir.write = detail::PendingWrite{b, done, std::move(h), ex_};
}

void MemPipeEnd::close() {
  std::unique_lock lock(state_->mu);
  if (state_->closed[side_]) return;
  state_->closed[side_] = true;
  auto& out = state_->dirs[side_];     // this end writes, the peer reads
  auto& in = state_->dirs[1 - side_];  // the peer writes, this end reads
  if (out.write) complete(std::move(out.write->handler), out.write->ex, asio::error::operation_aborted, out.write->done);
  if (out.read) complete(std::move(out.read->handler), out.read->ex, asio::error::eof, 0);
  if (in.read) complete(std::move(in.read->handler), in.read->ex, asio::error::operation_aborted, 0);
  if (in.write) complete(std::move(in.write->handler), in.write->ex, asio::error::broken_pipe, in.write->done);
  // Moving a handler out leaves its slot occupied; without the reset a later read by the peer
  // would still copy from the finished write's buffer.
  out = {};
  in = {};
}

std::pair<std::shared_ptr<MemPipeEnd>, std::shared_ptr<MemPipeEnd>> makeMemPipe(const asio::any_io_executor& a,
                                                                                const asio::any_io_executor& b) {
  auto state = std::make_shared<detail::PipeState>();
  return {std::make_shared<MemPipeEnd>(state, 0, a), std::make_shared<MemPipeEnd>(state, 1, b)};
}

// With no room in the channel, a send completes only when a receive takes the connection.
memListener::memListener() : conns_(ioContext(), 0) {}

asio::awaitable<bool> memListener::push(std::shared_ptr<MemPipeEnd> conn) {
  if (closed_.fired()) co_return false;
  auto [ec] = co_await conns_.async_send(error_code{}, std::move(conn), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<std::shared_ptr<MemPipeEnd>> memListener::Accept(error_code& ec) {
  if (closed_.fired()) {
    ec = asio::error::bad_descriptor;
    co_return nullptr;
  }
  auto [rec, conn] = co_await conns_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (rec) {
    ec = asio::error::bad_descriptor;
    co_return nullptr;
  }
  ec = {};
  co_return conn;
}

void memListener::Close() {
  if (closed_.fired()) return;
  // Fired before the channel is touched, so that a push or Accept starting from now on returns at
  // once.
  closed_.fire();
  conns_.cancel();  // fails a push that is already waiting
  conns_.close();
}

}  // namespace cv
