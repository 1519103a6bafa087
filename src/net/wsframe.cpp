#include "net/wsframe.h"

#include "base/sysrandom.h"
#include "base/text.h"

#include <cstring>
#include <fmt/format.h>
#include <random>

namespace cv::wsframe {

size_t clientHeaderSize(size_t payload) {
  if (payload < 126) return 2 + 4;
  if (payload <= 0xFFFF) return 4 + 4;
  return 10 + 4;
}

void writeClientHeader(char* out, Opcode opcode, size_t payload, const uint8_t key[4]) {
  auto* p = reinterpret_cast<uint8_t*>(out);
  *p++ = 0x80 | opcode;
  if (payload < 126) {
    *p++ = 0x80 | static_cast<uint8_t>(payload);
  } else if (payload <= 0xFFFF) {
    *p++ = 0x80 | 126;
    *p++ = static_cast<uint8_t>(payload >> 8);
    *p++ = static_cast<uint8_t>(payload);
  } else {
    *p++ = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<uint8_t>(static_cast<uint64_t>(payload) >> shift);
  }
  std::memcpy(p, key, 4);
}

namespace {

// Every byte relayed from a target is masked, just after the kernel copied
// it in, so the bytes are in the cache and the XOR runs as wide as the
// registers allow: AVX2 where the processor has it, else SSE2. Each returns
// how many bytes it did, a multiple of four, so the key's phase is kept.
typedef uint32_t Block16 __attribute__((vector_size(16)));
typedef uint32_t Block32 __attribute__((vector_size(32)));

// Loads and stores go through memcpy: the bytes need not be aligned, and
// each becomes one unaligned vector move.
template <class Block>
[[gnu::always_inline]] inline void xorAt(char* p, const Block& k) {
  Block v;
  std::memcpy(&v, p, sizeof v);
  v ^= k;
  std::memcpy(p, &v, sizeof v);
}

template <class Block>
[[gnu::always_inline]] inline size_t maskBlocks(char* p, size_t n, uint32_t key) {
  constexpr size_t kWidth = sizeof(Block);
  Block k;
  for (size_t j = 0; j < kWidth / 4; j++) k[j] = key;
  size_t i = 0;
  for (; i + 4 * kWidth <= n; i += 4 * kWidth) {
    xorAt(p + i, k);
    xorAt(p + i + kWidth, k);
    xorAt(p + i + 2 * kWidth, k);
    xorAt(p + i + 3 * kWidth, k);
  }
  for (; i + kWidth <= n; i += kWidth) xorAt(p + i, k);
  return i;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] size_t maskAvx2(char* p, size_t n, uint32_t key) { return maskBlocks<Block32>(p, n, key); }

const bool haveAvx2 = [] {
  __builtin_cpu_init();  // this may run before the runtime's own initialisation
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

size_t maskWide(char* p, size_t n, uint32_t key) {
  size_t i = 0;
#if defined(__x86_64__)
  if (haveAvx2) i = maskAvx2(p, n, key);
#endif
  return i + maskBlocks<Block16>(p + i, n - i, key);
}

}  // namespace

void mask(char* data, size_t n, const uint8_t key[4]) {
  uint32_t k;
  std::memcpy(&k, key, 4);  // the key's bytes in memory order, as the data's
  size_t i = maskWide(data, n, k);
  for (; i < n; i++) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

void randomKey(uint8_t key[4]) {
  thread_local uint8_t pool[1024];
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    if (!systemRandom(pool, sizeof pool)) {
      std::random_device device;
      for (auto& b : pool) b = static_cast<uint8_t>(device());
    }
    used = 0;
  }
  std::memcpy(key, pool + used, 4);
  used += 4;
}

Parse parseServerHeader(std::string_view data, Header& h, std::string& why) {
  if (data.size() < 2) return Parse::kNeedMore;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  h.fin = (byte(0) & 0x80) != 0;
  if (byte(0) & 0x70) {
    why = "reserved bits set";
    return Parse::kBad;
  }
  const uint8_t op = byte(0) & 0x0F;
  if (op != kContinuation && op != kText && op != kBinary && op != kClose && op != kPing && op != kPong) {
    why = fmt::format("unknown opcode {}", op);
    return Parse::kBad;
  }
  h.opcode = static_cast<Opcode>(op);
  if (byte(1) & 0x80) {
    why = "masked frame from the server";
    return Parse::kBad;
  }
  const uint8_t len7 = byte(1) & 0x7F;
  size_t size = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
  if (data.size() < size) return Parse::kNeedMore;
  uint64_t length = len7;
  if (len7 >= 126) {
    length = 0;
    for (size_t i = 2; i < size; i++) length = (length << 8) | byte(i);
    if ((len7 == 126 && length < 126) || (len7 == 127 && (length <= 0xFFFF || length >> 63))) {
      why = "frame length not in its shortest form";
      return Parse::kBad;
    }
  }
  if (op >= kClose && (!h.fin || length > 125)) {
    why = "fragmented or oversized control frame";
    return Parse::kBad;
  }
  h.length = length;
  h.size = size;
  return Parse::kOk;
}

bool Utf8Check::feed(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* end = p + piece.size();
  while (p < end) {
    if (need_ == 0) {
      // ASCII runs are the common case: eight bytes at a time.
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) break;
        p += 8;
      }
      if (p == end) break;
      unsigned char c = *p++;
      if (c < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) lo_ = 0xA0;  // no overlong forms
        if (c == 0xED) hi_ = 0x9F;  // no surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) lo_ = 0x90;
        if (c == 0xF4) hi_ = 0x8F;  // nothing past U+10FFFF
      } else {
        return false;
      }
      continue;
    }
    unsigned char c = *p++;
    if (c < lo_ || c > hi_) return false;
    lo_ = 0x80;
    hi_ = 0xBF;
    need_--;
  }
  return true;
}

namespace {

const char* closeCodeName(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1012: return " (service restart)";
    case 1013: return " (try again later)";
    default: return "";
  }
}

}  // namespace

bool validCloseCode(int code) {
  if (code < 1000 || code == 1004 || code == 1005 || code == 1006 || code == 1015) return false;
  return code < 1016 || code >= 3000;
}

Error closedError(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}{}", code, closeCodeName(code));
  // The reason is the server's text: it reaches the log.
  if (!reason.empty()) text += ": " + escapeControls(reason);
  return Error::ofKind(kWebSocketClosed, text, {}, code);
}

}  // namespace cv::wsframe
