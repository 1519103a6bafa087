// The I/O runtime: one io_context per thread (one thread per usable CPU,
// between two and eight), the two ways to start background work, deadlines
// that act on expiry, and the small tools of coroutines that share one
// executor.
#pragma once

#include "base/cancel.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv {

namespace asio = boost::asio;

// The first of the runtime's io_contexts; the threads start on first use.
asio::io_context& ioContext();
// The executor of a new connection, on each io_context in turn. Each context
// is run by one thread, so the executor serialises its handlers like a
// strand would; a handler that blocks holds up every connection on that
// thread. "The connection's executor" below means this one.
asio::any_io_executor nextExecutor();

// Background work starts through one of these two, never on its own:
//
// spawnGuarded: a task the program cannot do without (the gateway task, an
// accept loop, a connection's watchdog). An exception escaping it is an
// internal failure and ends the program through the crash handler.
void spawnGuarded(const asio::any_io_executor& executor, asio::awaitable<void> task,
                  std::function<void()> onEnd = {});
// spawnLogged: a task that serves one request (a tunnel, a connection). An
// exception escaping it is logged as "<what> failed with an internal error:
// ..." and ends that task alone.
void spawnLogged(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what,
                 std::function<void()> onEnd = {});
// `onEnd` runs when the task has ended, in either way.

// Runs `work` on a thread for blocking work (file reads and writes, child
// processes) and resumes the caller on its own executor afterwards, so that
// I/O threads never wait for a disk. Exceptions reach the caller.
asio::awaitable<void> runOffIoThread(std::function<void()> work);

// Runs `work` on an I/O thread and waits for its result: for commands that
// run from start to end on the main thread.
template <typename T>
T runBlocking(asio::awaitable<T> work) {
  return asio::co_spawn(nextExecutor(), std::move(work), asio::use_future).get();
}

// A registration whose action runs on `executor` when `scope` is cancelled:
// cancellation may come from any thread, while sockets and timers are
// touched only on their connection's executor.
CancelScope::Registration postOnCancel(std::shared_ptr<CancelScope> scope, asio::any_io_executor executor,
                                       std::function<void()> action);

// Runs `onExpiry` on `executor` when `limit` passes before the deadline is
// destroyed or cancelled. expired() tells afterwards whether it fired. Create,
// cancel and destroy it on `executor` (the owner's executor).
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
           std::function<void()> onExpiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return state_->expired; }
  void cancel();

 private:
  struct State {
    asio::steady_timer timer;
    std::function<void()> onExpiry;
    bool expired = false;
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  };
  std::shared_ptr<State> state_;
};

// A lock for coroutines that share one executor (the write lock of a
// connection). lock() suspends until the lock is free; unlock() hands it to
// the next waiter in order.
class AsyncMutex {
 public:
  asio::awaitable<void> lock();
  // Takes the lock when it is free; false when it is held.
  bool tryLock();
  void unlock();

 private:
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Runs every task on an executor of its own (nextExecutor()), all at once,
// and returns when all have ended.
asio::awaitable<void> runAll(std::vector<std::function<asio::awaitable<void>()>> tasks);

// A cancellation scope that ends when its parent is cancelled or when
// `limit` passes, whichever comes first. Create it on the caller's executor.
class LimitedScope {
 public:
  LimitedScope(const std::shared_ptr<CancelScope>& parent, const asio::any_io_executor& executor,
               std::chrono::steady_clock::duration limit);
  ~LimitedScope();
  const std::shared_ptr<CancelScope>& scope() const { return scope_; }
  // Whether the limit (not the parent) ended the scope.
  bool expired() const { return deadline_.expired(); }

 private:
  std::shared_ptr<CancelScope> scope_;
  CancelScope::Registration parentReg_;
  Deadline deadline_;
};

// Sleeps for `d` unless `scope` is cancelled first; true when the full time
// passed.
asio::awaitable<bool> sleepFor(std::chrono::steady_clock::duration d, const std::shared_ptr<CancelScope>& scope);

}  // namespace cv
