// Reads the WebSocket frames the gateway sends (client frames, masked) and
// unmasks their payload in place sixteen bytes at a step: on two cores the
// driver's own CPU time is taken from the relay it measures, so reading must
// cost about what a real cloud's reader costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bench {

// XORs `n` bytes with the 4-byte `mask`, the first byte taking mask[phase % 4].
inline void unmask(char* p, size_t n, const uint8_t mask[4], uint64_t phase) {
  uint8_t m[8];
  for (size_t j = 0; j < 8; j++) m[j] = mask[(phase + j) & 3];
  uint64_t w;
  std::memcpy(&w, m, 8);
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i w16 = _mm_set1_epi64x(static_cast<long long>(w));
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_xor_si128(v, w16));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= w;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; i++) p[i] = static_cast<char>(p[i] ^ m[i & 7]);
}

class WsReader {
 public:
  // Feeds `n` bytes; calls onPayload(opcode, data, size) with unmasked pieces
  // of payload and onEnd(opcode) after the last piece of each frame (a
  // continuation frame reports opcode 0). False on a malformed header.
  template <typename OnPayload, typename OnEnd>
  bool feed(char* data, size_t n, OnPayload&& onPayload, OnEnd&& onEnd) {
    while (n > 0 || (inPayload_ && remaining_ == 0)) {
      if (!inPayload_) {
        head_[headLen_++] = static_cast<uint8_t>(*data++);
        n--;
        if (headLen_ < 2) continue;
        size_t need = 2;
        uint8_t len7 = head_[1] & 0x7f;
        if (len7 == 126) need += 2;
        if (len7 == 127) need += 8;
        if (head_[1] & 0x80) need += 4;
        if (headLen_ < need) continue;
        opcode_ = head_[0] & 0x0f;
        size_t pos = 2;
        uint64_t len = len7;
        if (len7 == 126) {
          len = (uint64_t(head_[2]) << 8) | head_[3];
          pos = 4;
        } else if (len7 == 127) {
          len = 0;
          for (int i = 0; i < 8; i++) len = (len << 8) | head_[2 + i];
          pos = 10;
        }
        masked_ = (head_[1] & 0x80) != 0;
        if (masked_) std::memcpy(mask_, head_ + pos, 4);
        if (len > (uint64_t(1) << 40)) return false;
        remaining_ = len;
        offset_ = 0;
        headLen_ = 0;
        inPayload_ = true;
        continue;
      }
      if (remaining_ == 0) {
        inPayload_ = false;
        onEnd(opcode_);
        continue;
      }
      size_t take = n < remaining_ ? n : static_cast<size_t>(remaining_);
      if (masked_) unmask(data, take, mask_, offset_);
      onPayload(opcode_, data, take);
      data += take;
      n -= take;
      remaining_ -= take;
      offset_ += take;
    }
    return true;
  }

 private:
  uint8_t head_[14];
  size_t headLen_ = 0;
  bool inPayload_ = false;
  bool masked_ = false;
  uint8_t opcode_ = 0;
  uint8_t mask_[4] = {0, 0, 0, 0};
  uint64_t remaining_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace bench
