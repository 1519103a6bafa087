// What the process files share: the crash report's wording and its text
// buffer, which the fatal-signal and exception handlers fill without taking
// locks or allocating.
#pragma once

#include "os/stacktrace.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cv {

inline constexpr const char* kPressEnter = "\nPress Enter to close this window...";
inline constexpr const char* kInternalError = "The gateway stopped because of an internal error: ";
inline constexpr int kMaxFrames = 64;

// Set by the crash handler while it waits for Enter: the reader thread then
// ends the process on its next line or at the end of input, since the
// handler cannot take lines from the queue.
extern std::atomic<bool> crashWaitsForEnter;

// Reads at most `n` bytes of `fd` into `buf`, again after an interruption:
// the count, 0 at the end of input, negative on an error.
long readSome(int fd, char* buf, size_t n);

// Platform preparation of the calling thread for the crash handler (the
// alternate signal stack on Linux, the stack kept for the handler on Windows).
void prepareThreadForCrash();

// Installs the platform's crash handler: the fatal signals on Linux, the
// unhandled-exception filter on Windows.
void armCrashHandler();

struct CrashText;

// Ends the report in `t` with the stack `frames` (captured by the handler
// itself, so that the trace starts at the fault), writes it to standard
// error, waits for Enter where the process owns its console (and the install
// is not unattended: it reads standard input up to a line break or its end,
// without locks), and exits with 1.
[[noreturn]] void endCrashReport(CrashText& t, void* const* frames, int count);

// A fixed buffer with the few formatting steps the signal handler needs.
struct CrashText {
  char buf[16384];
  size_t len = 0;
  void put(std::string_view s) {
    size_t n = std::min(s.size(), sizeof buf - len);
    for (size_t i = 0; i < n; ++i) buf[len + i] = s[i];
    len += n;
  }
  // 64 bits also where long has 32 (Windows): addresses are written whole.
  void putNumber(uint64_t v, unsigned base, int width) {
    char digits[32];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && n < 32);
    while (n < width && n < 32) digits[n++] = '0';
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  // "YYYY/MM/DD HH:MM:SS " of a local time in seconds since the epoch.
  void putTime(long long t) {
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2);
    putDateTime(static_cast<unsigned long>(year), static_cast<unsigned long>(month),
                static_cast<unsigned long>(day), static_cast<unsigned long>(secs / 3600),
                static_cast<unsigned long>(secs / 60 % 60), static_cast<unsigned long>(secs % 60));
  }
  // "YYYY/MM/DD HH:MM:SS ".
  void putDateTime(unsigned long year, unsigned long month, unsigned long day, unsigned long hour,
                   unsigned long minute, unsigned long second) {
    const unsigned long parts[] = {year, month, day, hour, minute, second};
    const char* const after[] = {"/", "/", " ", ":", ":", " "};
    for (int i = 0; i < 6; i++) {
      putNumber(parts[i], 10, i == 0 ? 4 : 2);
      put(after[i]);
    }
  }
  // `frames` as captured by the handler, one per line as in the exception
  // trace, leaving out the first (the handler's own).
  void putFrames(void* const* frames, int n) {
    static char symbols[12288];
    size_t got = frameSymbolsInto(frames, n, symbols, sizeof symbols);
    std::string_view rest(symbols, got);
    for (int frame = -1; !rest.empty(); ++frame) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (frame < 0) continue;
      put("  #");
      putNumber(static_cast<uint64_t>(frame), 10, 1);
      put(" ");
      put(line);
      put("\n");
    }
    if (len == 0 || buf[len - 1] != '\n') put("\n");
  }
};

}  // namespace cv
