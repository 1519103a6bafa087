#include "os/proctree.h"

#include <condition_variable>
#include <set>

namespace cv {

namespace {

// The runs that may still hold processes.
struct Watched {
  std::mutex mu;
  std::condition_variable gone;
  std::set<childProcess*> runs;
};

Watched& watched() {
  static auto* w = new Watched();  // lives as long as the threads that collect runs
  return *w;
}

}  // namespace

void childProcess::watch(childProcess* run) {
  std::lock_guard lock(watched().mu);
  watched().runs.insert(run);
}

void childProcess::unwatch(childProcess* run) {
  std::lock_guard lock(watched().mu);
  watched().runs.erase(run);
  watched().gone.notify_all();
}

Error childProcess::startError() const {
  std::lock_guard lock(mu_);
  return startError_;
}

void childProcess::killAllTrees(std::chrono::milliseconds limit) {
  Watched& w = watched();
  std::unique_lock lock(w.mu);
  for (childProcess* child : w.runs) child->killWithChildren();
  w.gone.wait_for(lock, limit, [&w] { return w.runs.empty(); });
}

}  // namespace cv
