#include "os/stacktrace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <execinfo.h>
#include <memory>
#include <unistd.h>

namespace cv {

void prepareStackCapture() {
  // The first backtrace() loads the unwinder.
  void* frames[2];
  backtrace(frames, 2);
}

[[gnu::noinline]] int captureFrames(void** frames, int max) {
  constexpr int kMost = 256;
  void* all[kMost];
  int n = backtrace(all, std::min(max + 1, kMost));
  // Leaves out this function's own frame.
  for (int i = 1; i < n; ++i) frames[i - 1] = all[i];
  return std::max(n - 1, 0);
}

std::vector<std::string> frameSymbols(void* const* frames, int n) {
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out.emplace_back(symbols.get()[i]);
    } else {
      char text[32];
      std::snprintf(text, sizeof text, "%p", frames[i]);
      out.emplace_back(text);
    }
  }
  return out;
}

size_t frameSymbolsInto(void* const* frames, int n, char* buf, size_t size) {
  // backtrace_symbols_fd writes to a file without allocating; read it back.
  int fds[2];
  if (pipe(fds) != 0) return 0;
  backtrace_symbols_fd(frames, n, fds[1]);
  close(fds[1]);
  size_t len = 0;
  for (ssize_t got; len < size && (got = read(fds[0], buf + len, size - len)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    len += static_cast<size_t>(got);
  }
  close(fds[0]);
  return len;
}

}  // namespace cv
