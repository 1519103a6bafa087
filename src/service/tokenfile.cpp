#include "service/tokenfile.h"

#include "base/fileio.h"
#include "base/log.h"

#include <memory>
#include <unistd.h>

namespace cv {

namespace {

class FileSink : public LogSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  bool writeEntry(std::string_view entry) override { return writeAll(fd_, entry); }

 private:
  int fd_;
};

}  // namespace

void logAlsoToFile(int fd) { setLogOutput(fanOutSink({stderrSink(), recentLogsSink(), std::make_shared<FileSink>(fd)})); }

}  // namespace cv
