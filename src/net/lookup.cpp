#include "net/lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace cv {

using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleThreadLife = std::chrono::seconds(60);

bool numericPort(const std::string& s, unsigned short& port) {
  if (s.empty()) {
    port = 0;
    return true;
  }
  if (s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned long n = std::stoul(s);
  if (n > 65535) return false;
  port = static_cast<unsigned short>(n);
  return true;
}

}  // namespace

// One lookup, shared by the caller and the lookup thread. The thread touches
// only this: the strings, the answer fields, the flag, and the caller's
// executor to post the wake-up to.
struct HostLookup::Job {
  std::string host;
  std::string service;
  asio::any_io_executor executor;
  // The caller's wake-up; touched only on `executor`, and held weakly here so
  // that the caller's side alone owns it.
  std::weak_ptr<asio::steady_timer> wake;
  std::atomic<bool> abandoned{false};
  // Written by the thread before it posts the wake-up, read by the caller after it.
  error_code ec;
  Endpoints endpoints;
  bool answered = false;  // on `executor`
};

// Threads that start when lookups wait and none is idle, up to a cap, and end
// after a while without work. Lookup threads hold the pool, so it outlives
// its HostLookup while any of them runs.
class HostLookup::Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Blocking blocking, unsigned maxThreads)
      : blocking_(std::move(blocking)), maxThreads_(std::max(1u, maxThreads)) {}

  // Queues the job; an error only when no thread runs and none could start.
  error_code submit(std::shared_ptr<Job> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_) {
      wake_.notify_one();
      return {};
    }
    if (threads_ >= maxThreads_) return {};  // the next free thread takes it
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      threads_++;
    } catch (const std::system_error& e) {
      if (threads_ > 0) return {};
      queue_.pop_back();
      return error_code(e.code().value(), boost::system::system_category());
    }
    return {};
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      bool more = wake_.wait_for(lock, kIdleThreadLife, [&] { return !queue_.empty(); });
      idle_--;
      if (!more) {
        threads_--;
        return;
      }
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run(job);
      job.reset();
      lock.lock();
    }
  }

  void run(const std::shared_ptr<Job>& job) {
    if (job->abandoned) return;
    try {
      job->ec = blocking_(job->host, job->service, job->endpoints);
    } catch (const std::bad_alloc&) {
      job->ec = asio::error::no_memory;
    }
    if (job->abandoned) return;
    asio::post(job->executor, [job] {
      job->answered = true;
      if (auto wake = job->wake.lock()) wake->expires_at(asio::steady_timer::time_point::min());
    });
  }

  const Blocking blocking_;
  const unsigned maxThreads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

error_code HostLookup::systemLookup(const std::string& host, const std::string& service, Endpoints& out) {
  // Asio's own resolver, called synchronously on this thread, so that hints
  // and error codes are those of its asynchronous lookup. Its io_context is
  // never run: a synchronous lookup does not need it to.
  static asio::io_context* context = new asio::io_context(1);
  tcp::resolver resolver(*context);
  error_code ec;
  auto results = resolver.resolve(host, service, ec);
  for (const auto& entry : results) out.push_back(entry.endpoint());
  return ec;
}

bool isLookupFailure(const error_code& ec) {
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
         ec == asio::error::no_data || ec == asio::error::no_recovery || ec == asio::error::service_not_found ||
         ec == asio::error::socket_type_not_supported;
}

HostLookup::HostLookup(Blocking blocking, unsigned maxThreads)
    : pool_(std::make_shared<Pool>(std::move(blocking), maxThreads)) {}

asio::awaitable<error_code> HostLookup::resolve(std::shared_ptr<CancelScope> scope, std::string host,
                                                std::string service, Endpoints& out) {
  error_code notAnAddress;
  auto address = asio::ip::make_address(host, notAnAddress);
  unsigned short port = 0;
  if (!notAnAddress && numericPort(service, port)) {
    out.emplace_back(address, port);
    co_return error_code{};
  }
  if (scope && scope->cancelled()) co_return asio::error::operation_aborted;

  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto job = std::make_shared<Job>();
  job->host = std::move(host);
  job->service = std::move(service);
  job->executor = executor;
  job->wake = wake;
  // However this coroutine ends, the thread need not answer any more.
  struct AbandonOnExit {
    Job& job;
    ~AbandonOnExit() { job.abandoned = true; }
  } abandonOnExit{*job};

  auto onCancel = postOnCancel(scope, executor, [wake] { wake->expires_at(asio::steady_timer::time_point::min()); });
  if (error_code ec = pool_->submit(job)) co_return ec;
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!job->answered) co_return asio::error::operation_aborted;
  out.insert(out.end(), job->endpoints.begin(), job->endpoints.end());
  co_return job->ec;
}

HostLookup& hostLookup() {
  static HostLookup* lookup = new HostLookup();  // lives until the process ends, as its threads may
  return *lookup;
}

}  // namespace cv
