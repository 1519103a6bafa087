#include "net/io.h"

#include "base/log.h"
#include "os/cpus.h"
#include "os/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace cv {

namespace {

// How many I/O threads: one per CPU the process may run on (its affinity
// mask, not the machine's count), at least two so that one busy connection
// cannot hold up every other, and at most kMaxIoThreads. Measured on 15
// CPUs: 64 wss:// bulk tunnels in parallel moved 1042 MB/s with 8 threads,
// 838 with 4 and 841 with 15 (plain ones the same with 4, 8 or 15), while
// each thread costs a reactor's three descriptors and an allocator arena
// that keeps memory after a burst: 22, 29 and 39 MiB resident 5 s after
// 9,000 wss:// tunnels with 4, 8 and 15 threads.
constexpr unsigned kMaxIoThreads = 8;

unsigned ioThreadCount() { return std::clamp(usableCpus(), 2u, kMaxIoThreads); }

// One io_context per thread, each run by its own thread. A connection's
// executor is one of them (in turn), so its completions run on the thread
// that waited for them instead of being handed to another thread.
struct Runtime {
  struct Worker {
    asio::io_context ctx{1};
    // Keeps run() from returning while the context has nothing to do; without it an idle thread
    // would end.
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<unsigned> next{0};

  Runtime() {
    unsigned n = ioThreadCount();
    for (unsigned i = 0; i < n; i++) {
      auto worker = std::make_unique<Worker>();
      // A context makes its reactor (epoll, eventfd and timerfd) when a
      // socket or timer first uses it. Made here, for every context, the
      // descriptors the program holds at rest are the same whichever
      // contexts its connections have landed on, so a count that grows is a
      // leak.
      asio::steady_timer{worker->ctx};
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

// This context also takes its turn in nextExecutor(), so it is shared with connections.
asio::io_context& ioContext() { return runtime().workers.front()->ctx; }

asio::any_io_executor nextExecutor() {
  Runtime& r = runtime();
  // With 4 workers, counts 0 to 4 pick workers 0, 1, 2, 3, 0. Only the count itself must be
  // atomic, so relaxed order is enough.
  Runtime::Worker& w = *r.workers[r.next.fetch_add(1, std::memory_order_relaxed) % r.workers.size()];
  // A context has one thread, so its executor never runs two handlers at
  // once: a strand in effect, without a strand's own queue, lock and extra
  // trip through the event loop for every completion.
  return w.ctx.get_executor();
}

namespace {

asio::any_io_executor blockingExecutor() {
  // Lives until the process ends; threads start on first use.
  static asio::thread_pool* pool = new asio::thread_pool(2);
  return pool->get_executor();
}

}  // namespace

asio::awaitable<void> runOffIoThread(std::function<void()> work) {
  // The work is a parameter, not a capture, so it lives in the coroutine's own frame.
  auto onPool = [](std::function<void()> w) -> asio::awaitable<void> {
    w();
    co_return;
  };
  co_await asio::co_spawn(blockingExecutor(), onPool(std::move(work)), asio::use_awaitable);
}

void spawnGuarded(const asio::any_io_executor& executor, asio::awaitable<void> task, std::function<void()> onEnd) {
  asio::co_spawn(executor, std::move(task), [onEnd = std::move(onEnd)](std::exception_ptr failure) {
    if (failure) exitOnPanic(failure);
    if (onEnd) onEnd();
  });
}

void spawnLogged(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what,
                 std::function<void()> onEnd) {
  asio::co_spawn(executor, std::move(task),
                 [what = std::move(what), onEnd = std::move(onEnd)](std::exception_ptr failure) {
                   if (failure) {
                     std::string why = "unknown failure";
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       why = e.what();
                     } catch (...) {
                     }
                     logf("{} failed with an internal error: {}", what, why);
                   }
                   if (onEnd) onEnd();
                 });
}

CancelScope::Registration postOnCancel(std::shared_ptr<CancelScope> scope, asio::any_io_executor executor,
                                       std::function<void()> action) {
  // The cancelling thread only posts. An action already posted still runs after the registration
  // is gone, so it must own whatever it touches.
  return CancelScope::Registration(std::move(scope), [executor = std::move(executor), action = std::move(action)] {
    asio::post(executor, action);
  });
}

Deadline::Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
                   std::function<void()> onExpiry)
    : state_(std::make_shared<State>(executor)) {
  state_->onExpiry = std::move(onExpiry);
  state_->timer.expires_after(limit);
  // The handler holds the state, not the Deadline, which may be destroyed while the wait is still
  // pending.
  state_->timer.async_wait([state = state_](boost::system::error_code ec) {
    if (ec || !state->onExpiry) return;
    state->expired = true;
    state->onExpiry();
  });
}

Deadline::~Deadline() { cancel(); }

void Deadline::cancel() {
  // Cancelling the timer can't recall a handler already queued with success; the empty function
  // makes that handler do nothing. It also releases the captures at once.
  state_->onExpiry = nullptr;
  state_->timer.cancel();
}

asio::awaitable<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  // A timer that never expires by itself serves as this waiter's place in the queue.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  waiters_.push_back(timer);
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // unlock() handed the lock over without clearing locked_.
}

bool AsyncMutex::tryLock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // locked_ stays true during the handover. If B and C wait and B is woken, a newcomer D queues
  // behind C, and tryLock() fails.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  // Moving the expiry ends the pending wait with an error code, which lock() receives as a value
  // and ignores.
  next->expires_at(asio::steady_timer::time_point::min());
}

asio::awaitable<void> runAll(std::vector<std::function<asio::awaitable<void>()>> tasks) {
  if (tasks.empty()) co_return;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Tasks end on different threads, hence the concurrent channel. One slot per task means
  // try_send() always finds room, even before the first receive.
  auto finished = std::make_shared<Channel>(co_await asio::this_coro::executor, tasks.size());
  for (auto& task : tasks) {
    // The task object moves into the coroutine's frame, so that its
    // captures live as long as the coroutine it starts.
    auto run = [](std::function<asio::awaitable<void>()> f) -> asio::awaitable<void> { co_await f(); };
    spawnGuarded(nextExecutor(), run(std::move(task)), [finished] { finished->try_send(boost::system::error_code{}); });
  }
  // The tasks were moved from, but the vector keeps its size, so one signal is awaited per task.
  for (size_t i = 0; i < tasks.size(); i++) {
    co_await finished->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

LimitedScope::LimitedScope(const std::shared_ptr<CancelScope>& parent, const asio::any_io_executor& executor,
                           std::chrono::steady_clock::duration limit)
    : scope_(std::make_shared<CancelScope>()),
      parentReg_(parent, [child = scope_] { child->cancel(); }),
      deadline_(executor, limit, [child = scope_] { child->cancel(); }) {}

// Work still holding the scope is cancelled when its owner leaves, even if neither the parent nor
// the limit ended it.
LimitedScope::~LimitedScope() { scope_->cancel(); }

asio::awaitable<bool> sleepFor(std::chrono::steady_clock::duration d, const std::shared_ptr<CancelScope>& scope) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, d);
  auto reg = postOnCancel(scope, executor, [timer] { timer->cancel(); });
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer may run out just as the scope is cancelled, before the posted action runs; the
  // second test reports that as cut short.
  co_return !ec && !(scope && scope->cancelled());
}

}  // namespace cv
