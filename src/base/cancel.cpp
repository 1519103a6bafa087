/*
 * Both classes keep a map of waiting parties and a flag under one mutex. Cancelling or firing sets
 * the flag and swaps the map out under the lock, then notifies the parties after releasing it, so
 * a callback may call back into the object. Whoever arrives after the flag is set is served at
 * once instead of being stored.
 */
#include "base/cancel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cv {

void CancelScope::cancel() {
  std::map<uint64_t, Action> actions;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    actions.swap(actions_);
  }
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
  // Runs outside the lock; the 0 returned is never a stored id, since next_ starts at 1, so
  // reset() has nothing to withdraw.
  action();
  return 0;
}

// Does not wait for an action that cancel() has already swapped out and may still be running.
void CancelScope::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  actions_.erase(id);
}

CancelScope::Registration::Registration(std::shared_ptr<CancelScope> scope, Action action) : scope_(std::move(scope)) {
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
    // Checked under the same lock as the insertion: fire() either finds this timer in the map or
    // has already set the flag.
    if (fired_) co_return;
    id = next_++;
    waiters_.emplace(id, timer);
  }
  // Moving the expiry aborts a pending wait with an error; as_tuple returns that error instead of
  // throwing it.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

}  // namespace cv
