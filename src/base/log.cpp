#include "base/log.h"

#include "base/fileio.h"

#include <ctime>
#include <unistd.h>

namespace cv {

std::atomic<bool> debugMode{false};
logRing recentLogs(300);
const char* const logTimestampPattern = "^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";

size_t logRing::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  size_t from = 0;
  for (size_t nl; (nl = p.find('\n', from)) != std::string_view::npos; from = nl + 1) {
    std::string line = std::move(partial_);
    partial_.clear();
    line.append(p.substr(from, nl - from));
    if (max_ == 0) continue;
    if (lines_.size() < max_) {
      lines_.push_back(std::move(line));
    } else {
      // Full: overwrite the oldest line, so each line costs O(1).
      lines_[start_] = std::move(line);
      start_ = (start_ + 1) % max_;
    }
  }
  partial_.append(p.substr(from));
  return p.size();
}

std::vector<std::string> logRing::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) out.push_back(lines_[(start_ + i) % lines_.size()]);
  return out;
}

namespace {

class FanOut : public LogSink {
 public:
  explicit FanOut(std::vector<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}
  bool writeEntry(std::string_view entry) override {
    for (auto& sink : sinks_) {
      if (!sink->writeEntry(entry)) return false;
    }
    return true;
  }

 private:
  std::vector<std::shared_ptr<LogSink>> sinks_;
};

class StderrSink : public LogSink {
 public:
  bool writeEntry(std::string_view entry) override { return writeAll(STDERR_FILENO, entry); }
};

std::mutex logMu;  // one entry at a time; guards the current output

std::shared_ptr<LogSink>& currentOutput() {
  static std::shared_ptr<LogSink> output = stderrAndRingSink();
  return output;
}

std::string timePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

std::shared_ptr<LogSink> fanOutSink(std::vector<std::shared_ptr<LogSink>> sinks) {
  return std::make_shared<FanOut>(std::move(sinks));
}

std::shared_ptr<LogSink> stderrSink() { return std::make_shared<StderrSink>(); }

std::shared_ptr<LogSink> recentLogsSink() {
  // recentLogs lives for the whole process; the pointer does not own it.
  return std::shared_ptr<LogSink>(std::shared_ptr<LogSink>{}, &recentLogs);
}

std::shared_ptr<LogSink> stderrAndRingSink() { return fanOutSink({stderrSink(), recentLogsSink()}); }

void setLogOutput(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(logMu);
  currentOutput() = std::move(sink);
}

void logLine(std::string_view text) {
  std::string entry = timePrefix();
  entry.append(text);
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard lock(logMu);
  if (auto& out = currentOutput()) out->writeEntry(entry);
}

}  // namespace cv
