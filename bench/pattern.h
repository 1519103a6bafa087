// The bytes every bulk transfer carries. Byte i of a stream is
// patternByte(i % period), so the receiving end checks what arrived with a
// memcmp against a precomputed copy instead of trusting the byte count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace bench {

constexpr size_t kChunk = 256 * 1024;  // the largest read or write of the driver and the targets
constexpr uint64_t kSourcePeriod = 1 << 18;  // of what the source target sends

inline char patternByte(uint64_t i) { return static_cast<char>(static_cast<uint32_t>(i * 0x9E3779B1u) >> 24); }

class Pattern {
 public:
  // Any kChunk bytes from any offset are contiguous in the copy.
  explicit Pattern(uint64_t period) : period_(period), buf_(new char[period + kChunk]) {
    for (uint64_t i = 0; i < period + kChunk; i++) buf_[i] = patternByte(i % period);
  }
  uint64_t period() const { return period_; }
  const char* at(uint64_t offset) const { return buf_.get() + offset % period_; }
  bool matches(const char* p, size_t n, uint64_t offset) const {
    while (n > 0) {
      size_t k = n < kChunk ? n : kChunk;
      if (std::memcmp(p, at(offset), k) != 0) return false;
      p += k;
      n -= k;
      offset += k;
    }
    return true;
  }

 private:
  uint64_t period_;
  std::unique_ptr<char[]> buf_;
};

// The sink's request: it reads `length` bytes of the pattern with `period`.
// Sinks of one nonzero `group` (of `members` connections started together)
// note how evenly they move: between the moment all of them have received
// bytes and the moment the first of them is complete.
struct SinkHeader {
  uint64_t length = 0;
  uint64_t period = 0;
  uint64_t group = 0;
  uint64_t members = 0;
};
// The sink's answer: 'K' (all bytes as expected) or 'X' (they differ); for a
// group, 'K' is followed by the bytes this sink received in the group's
// window and the window's length in nanoseconds. When the first sink was
// complete before all had begun, the window starts at the group's first byte.
constexpr size_t kGroupAnswer = 1 + 16;

}  // namespace bench
