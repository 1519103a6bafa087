// Small helpers shared by the benchmark driver and its target process:
// sockets, processes, /proc readings, statistics, WebSocket framing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what);  // prints what and errno text, exits 2

// Raises the soft open-file limit to the hard limit; returns the new soft limit.
long raiseFileLimit();

int listenLoopback(int backlog);  // 127.0.0.1, port 0
int localPort(int fd);
int connectLoopback(int port);    // blocking; -1 on failure
void setNonBlocking(int fd, bool on);
void setNoDelay(int fd);
bool sendAll(int fd, const void* data, size_t n);
bool recvAll(int fd, void* data, size_t n);

// Starts `argv` with standard input and output on the given descriptors
// (-1: /dev/null) and standard error on `errFile` ("" : /dev/null).
// `softFileLimit` > 0 lowers the child's soft open-file limit first.
int spawn(const std::vector<std::string>& argv, int in, int out, const std::string& errFile, long softFileLimit = 0);
void stopProcess(int pid);  // SIGTERM, then reaps it (SIGKILL after 5 s)

// /proc readings of another process.
double cpuSeconds(int pid);  // user + system
long rssKiB(int pid);

// Percentile (0..100) of the samples, nearest rank; sorts them.
double percentile(std::vector<double>& samples, double p);
double median(std::vector<double> samples);

double secondsSince(Clock::time_point t);

// WebSocket framing (RFC 6455). The server side sends unmasked frames.
std::string frameHeader(uint8_t opcode, uint64_t length);
std::string serverFrame(uint8_t opcode, std::string_view payload);
std::string acceptKey(const std::string& clientKey);

// Incremental parser of frames that the gateway (a client) sends: masked.
class FrameReader {
 public:
  struct Frame {
    uint8_t opcode = 0;
    bool fin = false;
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
  bool masked_ = false;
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
      masked_ = (head_[1] & 0x80) != 0;
      if (masked_) {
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
    if (unmask && masked_) {
      for (size_t i = 0; i < take; i++) data[i] ^= mask_[(offset_ + i) & 3];
    }
    onPayload(frame_, data, take);
    data += take;
    n -= take;
    remaining_ -= take;
    offset_ += take;
  }
  return true;
}

}  // namespace bench
