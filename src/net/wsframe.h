// WebSocket framing as a client speaks it: masked frame headers out,
// unmasked frame headers in, the payload mask, random mask keys, an
// incremental UTF-8 check for text messages, and the close codes a server
// may send.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// A received close frame ends reads with an error of this kind whose code()
// is the close code (1005 when the frame had none).
inline constexpr const char* kWebSocketClosed = "webSocketClosed";

}  // namespace cv

namespace cv::wsframe {

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// The longest header a client writes: two bytes, eight of length, four of key.
inline constexpr size_t kMaxClientHeader = 14;

size_t clientHeaderSize(size_t payload);
// Writes a final frame's header, masked with `key`, into clientHeaderSize(payload) bytes at `out`.
void writeClientHeader(char* out, Opcode opcode, size_t payload, const uint8_t key[4]);
// XORs `n` bytes with the key, starting at its first byte.
void mask(char* data, size_t n, const uint8_t key[4]);
// Four unpredictable bytes (from the system's secure generator, drawn in batches).
void randomKey(uint8_t key[4]);

struct Header {
  bool fin = false;
  Opcode opcode = kContinuation;
  uint64_t length = 0;
  size_t size = 0;  // bytes of the header itself
};

enum class Parse { kNeedMore, kOk, kBad };
// Parses a header a server sent at the start of `data`. kBad fills `why`.
Parse parseServerHeader(std::string_view data, Header& h, std::string& why);

// Checks text that arrives in pieces: feed() each piece, complete() at the end.
class Utf8Check {
 public:
  bool feed(std::string_view piece);
  bool complete() const { return need_ == 0; }
  void reset() { need_ = 0; }

 private:
  int need_ = 0;  // continuation bytes still to come
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

// Whether a close frame may carry `code`: not one reserved for use inside an
// endpoint (1004, 1005, 1006, 1015), nor one below 1000 or in 1016-2999.
bool validCloseCode(int code);

// The error a read reports when the peer closed with `code` (1005 for none).
Error closedError(int code, std::string_view reason);

}  // namespace cv::wsframe
