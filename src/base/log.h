// The process-wide logger. Each entry is one write to the output: the local
// date and time "YYYY/MM/DD HH:MM:SS ", the text, and a line break (added
// when missing). A text longer than kMaxEntryText is cut there and marked
// (cutText), so that no entry holds more than a person can read.
#pragma once

#include <atomic>
#include <chrono>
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
  explicit logRing(size_t max);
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
  static constexpr size_t kLineRoom = 160;  // most lines are shorter
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // `max_` slots, used as a ring
  size_t start_ = 0;                // index of the oldest line
  size_t count_ = 0;                // lines held
  std::string partial_;
  size_t max_;
};

extern logRing recentLogs;

// Gives each entry to every one of `sinks`, in order; false when a write
// failed. (A failed or stalled standard error must not cost the recent-log
// ring or a log file a line: other code reads those back.)
std::shared_ptr<LogSink> fanOutSink(std::vector<std::shared_ptr<LogSink>> sinks);

// Entries for `fd` queued in memory (at most `limit` bytes) and written by a
// thread of their own, one write() per entry, so that a slow or stalled
// reader never holds up the thread that logs (which may be serving
// tunnels). Entries that find the queue full are dropped and counted; the
// next entry that fits is preceded by "N log lines dropped". Without a
// thread to spare, entries are written at once.
std::shared_ptr<LogSink> queuedFdSink(int fd, size_t limit);
// Standard error as a queued sink (one per process, 1 MiB).
std::shared_ptr<LogSink> stderrSink();
// The process-wide ring `recentLogs` as a sink.
std::shared_ptr<LogSink> recentLogsSink();

// Standard error and `recentLogs`.
std::shared_ptr<LogSink> stderrAndRingSink();

// Gives `sink` each entry without its date-and-time prefix: for a journal,
// which stamps every line itself.
std::shared_ptr<LogSink> unstampedSink(std::shared_ptr<LogSink> sink);

// Waits until what was queued for standard error is written, or `limit`
// passed. Called before the program ends.
void flushLog(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Replaces the logger's output (thread-safe).
void setLogOutput(std::shared_ptr<LogSink> sink);

// Bytes of a log entry's text kept before the cut.
constexpr size_t kMaxEntryText = 4096;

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
