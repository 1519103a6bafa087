#include "script/run.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace cv {

std::string scriptHomeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

Error OutputCapture::openPipe(int& readEnd, int& childEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError(errno, "pipe");
  readEnd = fds[0];
  childEnd = fds[1];
  return {};
}

void OutputCapture::drain(int readEnd, int fileFd, uint64_t limit) {
  char buf[65536];
  uint64_t kept = 0;
  for (;;) {
    // Once the interpreter has ended, take what is there and no more: a
    // process it left running may hold the pipe open for ever.
    pollfd p{readEnd, POLLIN, 0};
    int ready = ::poll(&p, 1, ended_ ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ended_) break;
      continue;
    }
    ssize_t n = ::read(readEnd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    store(fileFd, std::string_view(buf, static_cast<size_t>(n)), limit, kept);
  }
  ::close(readEnd);
}

}  // namespace cv
