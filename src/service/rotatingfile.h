// The service's log file: kept below a size limit by moving the full file to
// one backup ("gateway.log.1").
#pragma once

#include "base/error.h"
#include "base/log.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace cv {

inline constexpr int64_t kLogFileLimit = 10 * 1024 * 1024;

class rotatingFile : public LogSink {
 public:
  ~rotatingFile() override;
  // Appends `p` whole, first moving the file to the backup when `p` would
  // take it past the limit. Returns the bytes written.
  Error Write(std::string_view p, size_t& written);
  bool writeEntry(std::string_view entry) override {
    size_t written = 0;
    return !Write(entry, written);
  }

 private:
  friend Error openRotatingFile(const std::string& path, std::shared_ptr<rotatingFile>& out, int64_t limit);

  std::mutex mu;
  std::string path;
  int file = -1;
  int64_t size = 0;
  int64_t limit = kLogFileLimit;
};

// Opens `path` for appending (created 0600 when missing) and notes its size.
Error openRotatingFile(const std::string& path, std::shared_ptr<rotatingFile>& out, int64_t limit = kLogFileLimit);

}  // namespace cv
