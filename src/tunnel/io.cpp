/*
 * Runs coroutines on single-threaded io_contexts and gives them ways to wait and to be stopped.
 * OneShot and AsyncMutex wait on a timer that would never expire by itself and end the wait by
 * moving its expiry into the past; sleepFor uses a real time. Timers are not thread-safe, so
 * signals that may come from other threads are posted to the timer's executor. CancelScope and
 * OneShot guard their state with a mutex, while Deadline and AsyncMutex rely on being used from
 * one executor.
 */
#include "tunnel/io.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <atomic>
#include <thread>
#include <vector>

namespace cv {

namespace {

// One io_context per thread, each run by its own thread. A connection's
// strand lives on one of them (in turn), so its completions run on the thread
// that waited for them instead of being handed to another thread.
struct Runtime {
  struct Worker {
    asio::io_context ctx{1};
    // The work guard keeps run() from returning while the context has nothing to do.
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<unsigned> next{0};

  Runtime() {
    // hardware_concurrency() may return 0 when the number is unknown; max then gives 2.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; i++) {
      auto worker = std::make_unique<Worker>();
      // The thread keeps a pointer to ctx, so a Worker must stay at one address; the unique_ptr
      // lets the vector grow without moving it.
      worker->thread = std::thread([ctx = &worker->ctx] { ctx->run(); });
      workers.push_back(std::move(worker));
    }
  }
  ~Runtime() {
    for (auto& w : workers) {
      w->work.reset();
      w->ctx.stop();
    }
    for (auto& w : workers) {
      if (w->thread.joinable()) w->thread.join();
    }
  }
};

Runtime& runtime() {
  static Runtime* r = new Runtime();  // lives until the process ends
  return *r;
}

}  // namespace

asio::io_context& ioContext() { return runtime().workers.front()->ctx; }

asio::any_io_executor newStrand() {
  Runtime& r = runtime();
  // With 4 workers the calls get 0, 1, 2, 3, 0 and so on; relaxed order is enough because only the
  // count matters.
  Runtime::Worker& w = *r.workers[r.next.fetch_add(1, std::memory_order_relaxed) % r.workers.size()];
  // A context has one thread, so its executor never runs two handlers at
  // once: a strand in effect, without a strand's own queue, lock and extra
  // trip through the event loop for every completion.
  return w.ctx.get_executor();
}

void CancelScope::cancel() {
  std::map<uint64_t, Action> actions;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    actions.swap(actions_);
  }
  // The actions run after the lock is released, since they may call back into this scope and mu_
  // is not recursive. A registration that ends now no longer stops its action, so an action must
  // own what it touches.
  for (auto& [id, action] : actions) action();
}

bool CancelScope::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

uint64_t CancelScope::add(Action action) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      uint64_t id = next_++;
      actions_.emplace(id, std::move(action));
      return id;
    }
  }
  action();
  // Id 0 tells the Registration that there is nothing to remove; real ids start at 1.
  return 0;
}

void CancelScope::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  actions_.erase(id);
}

CancelScope::Registration::Registration(std::shared_ptr<CancelScope> scope, Action action) : scope_(std::move(scope)) {
  // Without a scope the action is dropped and never runs.
  if (scope_) id_ = scope_->add(std::move(action));
}

CancelScope::Registration::Registration(Registration&& o) noexcept : scope_(std::move(o.scope_)), id_(o.id_) {
  o.id_ = 0;
}

CancelScope::Registration& CancelScope::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    scope_ = std::move(o.scope_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelScope::Registration::~Registration() { reset(); }

void CancelScope::Registration::reset() {
  if (scope_ && id_) scope_->remove(id_);
  scope_.reset();
  id_ = 0;
}

void OneShot::fire() {
  std::map<uint64_t, std::weak_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& [id, weak] : waiters) {
    // The map holds weak pointers, so a waiter whose coroutine is gone is skipped.
    if (auto timer = weak.lock()) {
      // An expiry in the past also completes a wait that starts after this.
      asio::post(timer->get_executor(), [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    }
  }
}

bool OneShot::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void OneShot::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

asio::awaitable<void> OneShot::asyncWait() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // Testing fired_ and registering under one lock leaves no gap in which fire() could miss this
    // waiter.
    if (fired_) co_return;
    id = next_++;
    waiters_.emplace(id, timer);
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

Deadline::Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
                   std::function<void()> onExpiry)
    : state_(std::make_shared<State>(executor)) {
  state_->onExpiry = std::move(onExpiry);
  state_->timer.expires_after(limit);
  state_->timer.async_wait([state = state_](boost::system::error_code ec) {
    if (ec || !state->onExpiry) return;
    state->expired = true;
    state->onExpiry();
  });
}

Deadline::~Deadline() { cancel(); }

void Deadline::cancel() {
  // timer.cancel() cannot recall a completion already queued without an error; the cleared
  // onExpiry makes that one do nothing.
  state_->onExpiry = nullptr;
  state_->timer.cancel();
}

asio::awaitable<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  waiters_.push_back(timer);
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // unlock() handed the lock over without clearing locked_.
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  // The waiter resumes later, through the event loop. Until then locked_ stays true, so a
  // newcomer's lock() queues up instead of slipping in first.
  next->expires_at(asio::steady_timer::time_point::min());
}

asio::awaitable<void> runAll(std::vector<std::function<asio::awaitable<void>()>> tasks) {
  if (tasks.empty()) co_return;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // One slot per task, so try_send never finds the channel full, even if all tasks end before the
  // first receive.
  auto finished = std::make_shared<Channel>(co_await asio::this_coro::executor, tasks.size());
  for (auto& task : tasks) {
    asio::co_spawn(newStrand(), std::move(task), [finished](std::exception_ptr failure) {
      // The exception leaves the handler and the worker's run(), which terminates the process; the
      // caller of runAll does not receive it.
      if (failure) std::rethrow_exception(failure);
      finished->try_send(boost::system::error_code{});
    });
  }
  for (size_t i = 0; i < tasks.size(); i++) {
    co_await finished->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

LimitedScope::LimitedScope(const std::shared_ptr<CancelScope>& parent, const asio::any_io_executor& executor,
                           std::chrono::steady_clock::duration limit)
    : scope_(std::make_shared<CancelScope>()),
      parentReg_(parent, [child = scope_] { child->cancel(); }),
      deadline_(executor, limit, [child = scope_] { child->cancel(); }) {}

// Cancels on a normal end too, so actions still registered on the child scope run.
LimitedScope::~LimitedScope() { scope_->cancel(); }

asio::awaitable<bool> sleepFor(std::chrono::steady_clock::duration d, const std::shared_ptr<CancelScope>& scope) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, d);
  CancelScope::Registration reg(scope, [timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // A cancel can come after the timer has already expired and then leaves ec clear, so the scope
  // is asked as well.
  co_return !ec && !(scope && scope->cancelled());
}

}  // namespace cv
