// A HostLookup whose lookups of names starting with "slow" block until
// release() (or the end of the fixture); any other name answers 192.0.2.7 at
// once. Counts the lookups that ran and how many ran at the same time.
#pragma once

#include "net/lookup.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace cv {

class StalledLookup {
 public:
  explicit StalledLookup(unsigned maxThreads = 32)
      : state_(std::make_shared<State>()), lookup(blocking(state_), maxThreads) {}
  ~StalledLookup() { release(); }

  void release() {
    std::lock_guard l(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }
  // Waits until `n` lookups have started.
  bool waitStarted(int n, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    std::unique_lock l(state_->mu);
    return state_->changed.wait_for(l, timeout, [&] { return state_->started >= n; });
  }
  int started() const {
    std::lock_guard l(state_->mu);
    return state_->started;
  }
  int mostAtOnce() const {
    std::lock_guard l(state_->mu);
    return state_->mostAtOnce;
  }

 private:
  // Shared with the lookup threads, which may outlive the fixture.
  struct State {
    mutable std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    int started = 0;
    int running = 0;
    int mostAtOnce = 0;
  };

  static HostLookup::Blocking blocking(std::shared_ptr<State> s) {
    return [s](const std::string& host, const std::string& service, HostLookup::Endpoints& out) {
      std::unique_lock l(s->mu);
      s->started++;
      s->mostAtOnce = std::max(s->mostAtOnce, ++s->running);
      s->changed.notify_all();
      if (host.starts_with("slow")) s->changed.wait(l, [&] { return s->released; });
      s->running--;
      out.emplace_back(asio::ip::make_address("192.0.2.7"), static_cast<unsigned short>(std::stoi(service)));
      return boost::system::error_code{};
    };
  }

  std::shared_ptr<State> state_;

 public:
  HostLookup lookup;
};

}  // namespace cv
