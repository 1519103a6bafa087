// The I/O runtime: one io_context per thread (one thread per core, at least
// two), cancellation scopes that close sockets, one-shot signals that threads
// and coroutines can wait on, and deadlines that act on expiry.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace cv {

namespace asio = boost::asio;

// The first of the runtime's io_contexts; the threads start on first use.
asio::io_context& ioContext();
// The executor of a new connection, on each io_context in turn. Each context
// is run by one thread, so the executor serialises its handlers like a
// strand; a handler that blocks holds up every connection on that thread.
asio::any_io_executor newStrand();

// A cancellation scope. cancel() runs every registered action once (actions
// close sockets or cancel timers; they must be thread-safe, typically by
// posting to the owner's strand). Registering on a cancelled scope runs the
// action at once.
class CancelScope {
 public:
  using Action = std::function<void()>;

  void cancel();
  bool cancelled() const;

  // RAII registration; the action is withdrawn when the registration ends.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<CancelScope> scope, Action action);
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    std::shared_ptr<CancelScope> scope_;
    uint64_t id_ = 0;
  };

 private:
  uint64_t add(Action action);
  void remove(uint64_t id);

  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, Action> actions_;
};

// A signal that fires once. Threads wait with wait(); coroutines with
// asyncWait() (coroutines run on strands, so the wake-up cannot be lost).
class OneShot {
 public:
  void fire();
  bool fired() const;
  void wait();
  asio::awaitable<void> asyncWait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::map<uint64_t, std::weak_ptr<asio::steady_timer>> waiters_;
  uint64_t next_ = 1;
};

// Runs `onExpiry` on `executor` when `limit` passes before the deadline is
// destroyed or cancelled. expired() tells afterwards whether it fired. Create,
// cancel and destroy it on `executor` (the owner's strand).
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

// A lock for coroutines that share one strand (the write lock of a
// connection). lock() suspends until the lock is free; unlock() hands it to
// the next waiter in order.
class AsyncMutex {
 public:
  asio::awaitable<void> lock();
  void unlock();

 private:
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Runs every task on a strand of its own, all at once, and returns when all
// have ended.
asio::awaitable<void> runAll(std::vector<std::function<asio::awaitable<void>()>> tasks);

// A cancellation scope that ends when its parent is cancelled or when
// `limit` passes, whichever comes first. Create it on the caller's strand.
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
