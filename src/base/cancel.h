// Cancellation scopes and one-shot signals: how the program's tasks are
// stopped and how they tell each other that something happened. Threads and
// coroutines both use them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace cv {

namespace asio = boost::asio;

// A cancellation scope. cancel() runs every registered action once (actions
// close sockets or cancel timers; they must be thread-safe, typically by
// posting to the owner's executor). Registering on a cancelled scope runs the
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
// asyncWait() (a coroutine's executor runs one handler at a time, so the
// wake-up cannot be lost).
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

}  // namespace cv
