// A client WebSocket connection (ws or wss), with its own framing on top of
// a NetStream: the control connection and every tunnel's data connection.
// Relayed bytes are not copied on the way: received payload is handed out
// as views into the connection's read buffer; sent payload is masked in
// place, with the frame header written into room the caller leaves before
// it. Pings are answered, fragments joined, text checked for UTF-8, and a
// close frame is echoed and ends reads. All calls are made from the
// connection's executor; one reader and any number of writers may be active
// at once.
#pragma once

#include "base/error.h"
#include "net/dial.h"
#include "net/io.h"
#include "net/netstream.h"
#include "net/wsframe.h"
#include "net/wshandshake.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv {

class WsClient {
 public:
  // Bytes a caller of writeBinaryInPlace() leaves free before the payload.
  static constexpr size_t kHeaderRoom = wsframe::kMaxClientHeader;
  // A message's bytes are gathered up to this many before readSome() returns them.
  static constexpr size_t kGather = 32768;

  // `received`: bytes that arrived after the handshake's answer.
  WsClient(std::unique_ptr<NetStream> stream, std::string_view received);

  struct DialFailure {
    Error err;
    std::optional<int> httpStatus;  // the handshake's answer, when it refused the upgrade
  };
  // Dials `url` on the current executor with `headers` added to the upgrade
  // request (no proxy, no compression); the TCP connection, TLS and the
  // upgrade all within `limit`. Cancelling `ctx` aborts the dial. On failure
  // returns null and fills `failure`.
  static asio::awaitable<std::unique_ptr<WsClient>> dial(std::shared_ptr<CancelScope> ctx, std::string url,
                                                         HeaderList headers, std::chrono::steady_clock::duration limit,
                                                         DialFailure& failure);
  // The same with dialTarget's options (trusted roots, addresses to try, the
  // limit); the upgrade takes the place of their handshake.
  static asio::awaitable<std::unique_ptr<WsClient>> dial(std::shared_ptr<CancelScope> ctx, std::string url,
                                                         HeaderList headers, DialOptions options,
                                                         DialFailure& failure);

  // The next bytes of the current message: everything left of the current
  // frame, or at least kGather bytes of it. `data` stays valid until the
  // next call. A close frame from the server ends in an error of kind
  // kWebSocketClosed whose code() is the close code (1005 when it had none).
  asio::awaitable<Error> readSome(std::string_view& data, bool& messageDone);
  // Between messages: takes the next message without reading when it is a
  // whole binary message of one frame that has already arrived; otherwise
  // takes nothing and returns false (readSome() then deals with it). Views
  // from readSome() and from this stay valid until the next readSome(), so
  // that messages can be passed on together.
  bool takeBuffered(std::string_view& data);
  // The longest message read() takes, far above any control message.
  static constexpr size_t kMaxMessage = 4 << 20;
  // Reads the rest of the current message (a whole one when called between
  // messages); `binary` tells whether it was a binary message. A message
  // longer than kMaxMessage closes the connection with code 1009 as soon
  // as that is known (for a frame that announces more, at its first bytes),
  // so that a peer cannot make it hold more.
  asio::awaitable<Error> read(std::string& out, bool* binary = nullptr);
  bool overTls() const { return s_->isTls(); }
  // Sends each payload as a binary message of its own, with one write where
  // the socket takes it. The kHeaderRoom bytes before each payload must be
  // writable; payloads are masked in place.
  struct Payload {
    char* data;
    size_t size;
  };
  static constexpr size_t kMaxBatch = 16;
  asio::awaitable<Error> writeBinaryInPlace(std::span<const Payload> payloads);
  asio::awaitable<Error> writeText(std::string_view text);
  // Sends an empty ping frame.
  asio::awaitable<Error> ping();
  // Called for every pong frame received (during reads).
  void onPong(std::function<void()> handler) { pongHandler_ = std::move(handler); }
  // Makes reads that fail from now on report "read: i/o timeout" (code
  // timed_out); called before closeNow() when a read deadline passes.
  void markTimedOut() { timedOut_ = true; }
  // Closes the TCP connection at once, without a close frame.
  void closeNow();
  // Ends the reads and writes in progress; the connection stays open.
  void cancel() { s_->cancel(); }
  // Closes the TCP connection without a close frame, but so that what was
  // written is still delivered (see NetStream::lingeringClose). Call it
  // when no read or write is in progress.
  asio::awaitable<void> lingeringClose(std::chrono::steady_clock::duration limit);
  asio::any_io_executor executor();

 private:
  // Large enough for several relayed messages per read, below the size
  // the allocator would map (and unmap) on its own for every tunnel.
  static constexpr size_t kBufferSize = 131072 - 4096;
  // What a connection that fills the buffer in one read grows it to: each
  // read and each write to the target then moves more.
  static constexpr size_t kBulkBufferSize = 524288;

  asio::awaitable<Error> fill(size_t need);
  asio::awaitable<Error> sendFrames(wsframe::Opcode opcode, std::span<const Payload> payloads);
  asio::awaitable<Error> sendFrame(wsframe::Opcode opcode, char* payload, size_t n);
  asio::awaitable<Error> fail(int code, std::string why);
  asio::awaitable<Error> onControl(const wsframe::Header& h, std::string_view payload);

  std::unique_ptr<NetStream> s_;
  std::unique_ptr<char[]> buf_;  // allocated on first use: idle tunnels hold none
  size_t cap_ = kBufferSize;
  size_t begin_ = 0, end_ = 0;   // unread bytes
  uint64_t remain_ = 0;          // payload of the current frame not yet handed out
  bool frameFin_ = false;
  bool inMessage_ = false;
  bool text_ = false;
  bool timedOut_ = false;
  wsframe::Utf8Check utf8_;
  std::function<void()> pongHandler_;
  AsyncMutex writeLock_;
};

}  // namespace cv
