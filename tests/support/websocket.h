// WebSocket (RFC 6455) pieces for hand-written servers that play the cloud
// side: the upgrade answer, frames a server sends (unmasked), and an
// incremental reader of the frames a client sends (masked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cvtest {

// First byte of a frame: the FIN bit and the opcode (tests may set RSV bits too).
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kPong = 0xA;

// Value of the header `name` (any letter case) in an HTTP request head,
// without surrounding blanks; "" when it is missing.
std::string requestHeader(std::string_view head, std::string_view name);
std::string acceptKey(const std::string& clientKey);
// The 101 answer that accepts the upgrade request carrying `clientKey`.
std::string switchingProtocols(const std::string& clientKey);

// An unmasked frame header, and a whole frame, with the given first byte.
std::string frameHeader(uint8_t first, uint64_t length);
std::string serverFrame(uint8_t first, std::string_view payload);

// XORs `n` bytes with the 4-byte `mask`, the first byte taking mask[phase % 4];
// sixteen bytes at a step, so that the benchmark's cloud side reads about as
// cheaply as a real cloud's (on two cores its CPU is taken from the relay).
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

// Incremental parser of the frames a client sends.
class FrameReader {
 public:
  struct Frame {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    uint64_t length = 0;
  };
  // Feeds `n` bytes; calls onPayload(frame, data, size) for payload pieces
  // (unmasked when `unmask` is set) and onFrameEnd(frame) after the last
  // piece of each frame. Returns false on a malformed header.
  template <typename OnPayload, typename OnEnd>
  bool feed(char* data, size_t n, bool unmask, OnPayload&& onPayload, OnEnd&& onFrameEnd);

 private:
  uint8_t head_[14];
  size_t headLen_ = 0;
  bool inPayload_ = false;
  Frame frame_;
  uint64_t remaining_ = 0;
  uint8_t mask_[4] = {0, 0, 0, 0};
  uint64_t offset_ = 0;  // payload offset, for the mask phase
};

template <typename OnPayload, typename OnEnd>
bool FrameReader::feed(char* data, size_t n, bool unmask, OnPayload&& onPayload, OnEnd&& onFrameEnd) {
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
      frame_.opcode = head_[0] & 0x0f;
      frame_.fin = (head_[0] & 0x80) != 0;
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
      frame_.masked = (head_[1] & 0x80) != 0;
      if (frame_.masked) {
        for (int i = 0; i < 4; i++) mask_[i] = head_[pos + i];
      }
      frame_.length = len;
      remaining_ = len;
      offset_ = 0;
      headLen_ = 0;
      inPayload_ = true;
      if (len > (uint64_t(1) << 40)) return false;
      continue;
    }
    if (remaining_ == 0) {
      inPayload_ = false;
      onFrameEnd(frame_);
      continue;
    }
    size_t take = n < remaining_ ? n : static_cast<size_t>(remaining_);
    if (unmask && frame_.masked) cvtest::unmask(data, take, mask_, offset_);
    onPayload(frame_, data, take);
    data += take;
    n -= take;
    remaining_ -= take;
    offset_ += take;
  }
  return true;
}

}  // namespace cvtest
