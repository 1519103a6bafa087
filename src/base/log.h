// The process-wide logger. Each entry is one write to the output: the local
// date and time "YYYY/MM/DD HH:MM:SS ", the text, and a line break (added
// when missing).
#pragma once

#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// Set by -debug; enables debugLog.
extern std::atomic<bool> debugMode;

// Where log entries go. writeEntry() returns false when the entry could not be
// written (a fan-out writer then skips the destinations after it).
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool writeEntry(std::string_view entry) = 0;
};

// Ring of complete log lines (the most recent `max`), fed by every entry.
class logRing : public LogSink {
 public:
  explicit logRing(size_t max) : max_(max) {}
  // Appends `p`: complete lines go to the ring, the rest waits in `partial`.
  // Always reports the whole length as written.
  size_t Write(std::string_view p);
  bool writeEntry(std::string_view entry) override {
    Write(entry);
    return true;
  }
  // Copy of the lines, oldest first. An empty ring gives an empty list; callers
  // that encode it as JSON write null for it.
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // used as a ring once full
  size_t start_ = 0;                // index of the oldest line once full
  std::string partial_;
  size_t max_;
};

extern logRing recentLogs;

// Gives each entry to `sinks` in order; when one write fails, the sinks
// after it do not get the entry.
std::shared_ptr<LogSink> fanOutSink(std::vector<std::shared_ptr<LogSink>> sinks);
// Standard error, one write() per entry.
std::shared_ptr<LogSink> stderrSink();
// The process-wide ring `recentLogs` as a sink.
std::shared_ptr<LogSink> recentLogsSink();

// Standard error first, then `recentLogs`; the ring is skipped when the
// write to standard error fails.
std::shared_ptr<LogSink> stderrAndRingSink();

// Replaces the logger's output (thread-safe).
void setLogOutput(std::shared_ptr<LogSink> sink);

// Writes one log entry.
void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debugLog(fmt::format_string<Args...> format, Args&&... args) {
  if (!debugMode.load(std::memory_order_relaxed)) return;
  logLine("[DEBUG] " + fmt::format(format, std::forward<Args>(args)...));
}

// The date-and-time prefix the logger writes, "^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ".
extern const char* const logTimestampPattern;

}  // namespace cv
