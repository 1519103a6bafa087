#include "base/log.h"

#include "base/fileio.h"
#include "base/text.h"
#include "base/timefmt.h"

#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace cv {

std::atomic<bool> debugMode{false};
logRing recentLogs(300);
const char* const logTimestampPattern = "^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";

logRing::logRing(size_t max) : max_(max) {
  // Every line's room is made now, together: lines written in a burst of
  // tunnels then reuse it instead of leaving small blocks all over the
  // memory the burst used, each of which would keep a page of it.
  lines_.resize(max_);
  for (auto& line : lines_) line.reserve(kLineRoom);
}

size_t logRing::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  size_t from = 0;
  for (size_t nl; (nl = p.find('\n', from)) != std::string_view::npos; from = nl + 1) {
    if (max_ == 0) {
      partial_.clear();
      continue;
    }
    // Once full, the oldest line is overwritten, so each line costs O(1).
    std::string& line = lines_[(start_ + count_) % max_];
    line.assign(partial_);
    line.append(p.substr(from, nl - from));
    partial_.clear();
    if (count_ < max_) {
      count_++;
    } else {
      start_ = (start_ + 1) % max_;
    }
  }
  partial_.append(p.substr(from));
  return p.size();
}

std::vector<std::string> logRing::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(lines_[(start_ + i) % max_]);
  return out;
}

namespace {

class FanOut : public LogSink {
 public:
  explicit FanOut(std::vector<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}
  bool writeEntry(std::string_view entry) override {
    bool ok = true;
    for (auto& sink : sinks_) ok = sink->writeEntry(entry) && ok;
    return ok;
  }

 private:
  std::vector<std::shared_ptr<LogSink>> sinks_;
};

// What timePrefix() writes, "YYYY/MM/DD HH:MM:SS ", with 0 for each digit.
constexpr std::string_view kStampShape = "0000/00/00 00:00:00 ";
constexpr size_t kStampSize = kStampShape.size();

// The entry's date-and-time prefix; empty when it has none.
std::string_view stampOf(std::string_view entry) {
  if (entry.size() < kStampSize) return {};
  for (size_t i = 0; i < kStampSize; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(entry[i])) != 0;
    if (kStampShape[i] == '0' ? !digit : entry[i] != kStampShape[i]) return {};
  }
  return entry.substr(0, kStampSize);
}

class Unstamped : public LogSink {
 public:
  explicit Unstamped(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}
  bool writeEntry(std::string_view entry) override {
    return sink_->writeEntry(entry.substr(stampOf(entry).size()));
  }

 private:
  std::shared_ptr<LogSink> sink_;
};

class QueuedFdSink : public LogSink {
 public:
  QueuedFdSink(int fd, size_t limit) : fd_(fd), limit_(limit) {}
  ~QueuedFdSink() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    writerWake_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  bool writeEntry(std::string_view entry) override {
    std::unique_lock lock(mu_);
    if (!startWriter()) {
      lock.unlock();
      return writeAll(fd_, entry);
    }
    if (queued_ + entry.size() > limit_) {
      ++dropped_;
      return true;
    }
    if (dropped_ > 0) {
      // Stamped like the entry it precedes.
      std::string notice(stampOf(entry));
      notice += fmt::format("{} log lines dropped\n", dropped_);
      dropped_ = 0;
      queued_ += notice.size();
      queue_.push_back(std::move(notice));
    }
    queued_ += entry.size();
    queue_.emplace_back(entry);
    // Waking the writer costs a thread switch: only when it sleeps, or when
    // it gathers and much is waiting. Otherwise it comes by itself shortly.
    if (idle_ || (queued_ >= kGatherBytes && !hurry_)) {
      hurry_ = true;
      writerWake_.notify_one();
    }
    return true;
  }

  void flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!queue_.empty()) {
      hurry_ = true;
      writerWake_.notify_one();
    }
    drained_.wait_for(lock, limit, [&] { return queue_.empty() && !writing_; });
  }

 private:
  static constexpr auto kGatherTime = std::chrono::milliseconds(10);
  static constexpr size_t kGatherBytes = 64 * 1024;

  // Called with mu_ held.
  bool startWriter() {
    if (writer_.joinable()) return true;
    if (noThread_) return false;
    try {
      writer_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      noThread_ = true;
      return false;
    }
    return true;
  }

  void run() {
    std::unique_lock lock(mu_);
    std::deque<std::string> batch;
    std::string joined;
    for (;;) {
      idle_ = true;
      writerWake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      idle_ = false;
      while (!queue_.empty()) {
        // Everything queued so far, in one write without the lock.
        batch.swap(queue_);
        hurry_ = false;
        writing_ = true;
        lock.unlock();
        joined.clear();
        for (const auto& entry : batch) joined += entry;
        writeAll(fd_, joined);  // a failed write loses these entries only
        const size_t bytes = joined.size();
        batch.clear();
        if (joined.capacity() > kGatherBytes) joined = std::string();
        lock.lock();
        writing_ = false;
        queued_ -= bytes;
        if (queue_.empty()) drained_.notify_all();
        // While entries keep coming (a burst of tunnels), they are gathered
        // for a moment and written together, instead of each waking this
        // thread; a quiet moment sends it back to sleep.
        writerWake_.wait_for(lock, kGatherTime, [&] { return stopping_ || hurry_; });
      }
      if (stopping_) return;
    }
  }

  const int fd_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable writerWake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;  // bytes in queue_ and the entry being written
  uint64_t dropped_ = 0;
  bool writing_ = false;
  bool idle_ = false;  // the writer waits for entries
  bool hurry_ = false;  // the writer was woken to write at once
  bool stopping_ = false;
  bool noThread_ = false;
  std::thread writer_;
};

QueuedFdSink& processStderr() {
  static auto* sink = new QueuedFdSink(STDERR_FILENO, 1 << 20);  // lives until the process ends
  return *sink;
}

std::mutex logMu;  // one entry at a time; guards the current output

std::shared_ptr<LogSink>& currentOutput() {
  static std::shared_ptr<LogSink> output = stderrAndRingSink();
  return output;
}

std::string timePrefix() {
  std::time_t now = std::time(nullptr);
  long offset = 0;
  std::tm local = localCalendar(now, offset);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

std::shared_ptr<LogSink> fanOutSink(std::vector<std::shared_ptr<LogSink>> sinks) {
  return std::make_shared<FanOut>(std::move(sinks));
}

std::shared_ptr<LogSink> queuedFdSink(int fd, size_t limit) { return std::make_shared<QueuedFdSink>(fd, limit); }

std::shared_ptr<LogSink> stderrSink() {
  // Not owned: the one instance lives until the process ends.
  return std::shared_ptr<LogSink>(std::shared_ptr<LogSink>{}, &processStderr());
}

void flushLog(std::chrono::milliseconds limit) { processStderr().flush(limit); }

std::shared_ptr<LogSink> recentLogsSink() {
  // recentLogs lives for the whole process; the pointer does not own it.
  return std::shared_ptr<LogSink>(std::shared_ptr<LogSink>{}, &recentLogs);
}

std::shared_ptr<LogSink> stderrAndRingSink() { return fanOutSink({stderrSink(), recentLogsSink()}); }

std::shared_ptr<LogSink> unstampedSink(std::shared_ptr<LogSink> sink) { return std::make_shared<Unstamped>(std::move(sink)); }

void setLogOutput(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(logMu);
  currentOutput() = std::move(sink);
}

void logLine(std::string_view text) {
  std::string entry = timePrefix();
  if (text.size() > kMaxEntryText) {
    entry += cutText(text, kMaxEntryText);
  } else {
    entry.append(text);
  }
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard lock(logMu);
  if (auto& out = currentOutput()) out->writeEntry(entry);
}

}  // namespace cv
