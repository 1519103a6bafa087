// A tunnel's data connection to the server: a client WebSocket (ws or wss)
// with its own framing on top of a NetStream, so that relayed bytes are not
// copied on the way. Received payload is handed out as views into the
// connection's read buffer; sent payload is masked in place, with the frame
// header written into room the caller leaves before it. Pings are answered
// and close frames end reads. All calls are made from the connection's
// strand; one reader and any number of writers may be active at once.
#pragma once

#include "base/error.h"
#include "net/io.h"
#include "net/netstream.h"
#include "net/wsconn.h"
#include "net/wsframe.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cv {

class DataConn {
 public:
  // Bytes a caller of writeBinaryInPlace() leaves free before the payload.
  static constexpr size_t kHeaderRoom = wsframe::kMaxClientHeader;
  // A message's bytes are gathered up to this many before readSome() returns them.
  static constexpr size_t kGather = 32768;

  // `received`: bytes that arrived after the handshake's response.
  DataConn(std::unique_ptr<NetStream> stream, std::string_view received);

  // Dials like WsConn::dial and performs the opening handshake itself.
  static asio::awaitable<std::unique_ptr<DataConn>> dial(std::shared_ptr<CancelScope> ctx, std::string url,
                                                         HeaderList headers, std::chrono::steady_clock::duration limit,
                                                         WsConn::DialFailure& failure);

  // The next bytes of the current data message: everything left of the
  // current frame, or at least kGather bytes of it. `data` stays valid until
  // the next call. A close frame from the server ends in an error of kind
  // kWebSocketClosed.
  asio::awaitable<Error> readSome(std::string_view& data, bool& messageDone);
  // Reads the rest of the current message (a whole one when called between messages).
  asio::awaitable<Error> read(std::string& out);
  // Sends each payload as a binary message of its own, with one write where
  // the socket takes it. The kHeaderRoom bytes before each payload must be
  // writable; payloads are masked in place.
  struct Payload {
    char* data;
    size_t size;
  };
  static constexpr size_t kMaxBatch = 8;
  asio::awaitable<Error> writeBinaryInPlace(std::span<const Payload> payloads);
  asio::awaitable<Error> writeText(std::string_view text);
  // Closes the TCP connection at once, without a close frame.
  void closeNow();

 private:
  // Large enough for several relayed messages per read, below the size
  // the allocator would map (and unmap) on its own for every tunnel.
  static constexpr size_t kBufferSize = 131072 - 4096;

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
  wsframe::Utf8Check utf8_;
  AsyncMutex writeLock_;
};

}  // namespace cv
