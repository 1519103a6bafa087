#include "net/wsclient.h"

#include "base/url.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace cv {

using boost::system::error_code;

WsClient::WsClient(std::unique_ptr<NetStream> stream, std::string_view received) : s_(std::move(stream)) {
  // Without early bytes the buffer stays unallocated until fill() first needs it.
  if (received.empty()) return;
  // The server may start sending right behind its handshake answer.
  cap_ = std::max(kBufferSize, received.size());
  buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  std::memcpy(buf_.get(), received.data(), received.size());
  end_ = received.size();
}

asio::awaitable<std::unique_ptr<WsClient>> WsClient::dial(std::shared_ptr<CancelScope> ctx, std::string url,
                                                          HeaderList headers,
                                                          std::chrono::steady_clock::duration limit,
                                                          DialFailure& failure) {
  DialOptions options{.limit = limit};
  co_return co_await dial(std::move(ctx), std::move(url), std::move(headers), std::move(options), failure);
}

asio::awaitable<std::unique_ptr<WsClient>> WsClient::dial(std::shared_ptr<CancelScope> ctx, std::string url,
                                                          HeaderList headers, DialOptions options,
                                                          DialFailure& failure) {
  failure = DialFailure{};
  Url u;
  if (parseUrl(url, u) || (u.scheme != "ws" && u.scheme != "wss") || u.hostname().empty()) {
    failure.err = Error::make("malformed ws or wss URL");
    co_return nullptr;
  }
  if ((failure.err = checkHeaderValues(headers))) co_return nullptr;
  const bool tls = u.scheme == "wss";
  const std::string port = u.port().empty() ? (tls ? "443" : "80") : u.port();

  HandshakeResult answer;
  // The lambda refers to locals of this coroutine, which stay alive because dialTarget() is
  // awaited right here.
  options.handshake = [&](NetStream& stream) { return webSocketHandshake(stream, u, headers, answer); };
  std::unique_ptr<NetStream> stream;
  Error err = co_await dialTarget(std::move(ctx), joinHostPort(u.hostname(), port), tls, stream, std::move(options));
  if (err) {
    failure.err = err;
    // Only a refused upgrade has an HTTP status to pass on; other failures leave it unset.
    if (err.hasKind(kBadHandshake)) failure.httpStatus = answer.httpStatus;
    co_return nullptr;
  }
  co_return std::make_unique<WsClient>(std::move(stream), answer.received);
}

// Makes at least `need` unread bytes available in one piece from begin_. It may move or replace
// the buffer, which ends the life of views handed out earlier. `need` must not exceed the
// capacity, or the loop could never be satisfied.
asio::awaitable<Error> WsClient::fill(size_t need) {
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  if (end_ == cap_ && cap_ < kBulkBufferSize) {
    // The last read filled the buffer: a bulk transfer, read in larger steps.
    auto larger = std::make_unique_for_overwrite<char[]>(kBulkBufferSize);
    // Only the unread bytes move over, so they start at offset 0 in the larger buffer.
    std::memcpy(larger.get(), buf_.get() + begin_, end_ - begin_);
    buf_ = std::move(larger);
    cap_ = kBulkBufferSize;
    end_ -= begin_;
    begin_ = 0;
  }
  // Unread bytes are moved to the front only when the tail is too short. With the initial capacity
  // of 126976, begin_ at 120000 and a need of 32768 would end at 152768, so they move.
  if (begin_ + need > cap_) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < need) {
    error_code ec;
    // Offers all the free space, not just what is needed, so one read can bring in several frames
    // for takeBuffered() to pick up.
    size_t n = co_await s_->readSome(asio::buffer(buf_.get() + end_, cap_ - end_), ec);
    // Closing after a passed deadline makes the read fail with some other error; the flag turns
    // that into a timeout.
    if (ec && timedOut_) co_return Error::fromCode(asio::error::timed_out, "read: i/o timeout");
    if (ec) co_return Error::fromCode(ec);
    end_ += n;
  }
  co_return Error{};
}

asio::awaitable<Error> WsClient::readSome(std::string_view& data, bool& messageDone) {
  data = {};
  messageDone = false;
  for (;;) {
    if (remain_ > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(remain_, kGather));
      if (end_ - begin_ < want) {
        if (auto err = co_await fill(want)) co_return err;
      }
      // May exceed `want`: with 100000 bytes remaining and 40000 buffered, no read is made, all
      // 40000 are handed out and 60000 remain.
      size_t n = static_cast<size_t>(std::min<uint64_t>(remain_, end_ - begin_));
      data = {buf_.get() + begin_, n};
      begin_ += n;
      remain_ -= n;
      messageDone = remain_ == 0 && frameFin_;
      // A character may be split between pieces or frames, so the checker keeps its state, and
      // completeness is tested only when the message ends.
      if (text_ && !utf8_.feed(data)) co_return co_await fail(1007, "invalid UTF-8 in a text message");
      if (messageDone) {
        inMessage_ = false;
        if (text_ && !utf8_.complete()) co_return co_await fail(1007, "invalid UTF-8 in a text message");
      }
      co_return Error{};
    }

    wsframe::Header h;
    std::string why;
    for (;;) {
      // The buffer may not exist yet; an empty view then leads to the first fill().
      auto parsed = wsframe::parseServerHeader({buf_ ? buf_.get() + begin_ : nullptr, end_ - begin_}, h, why);
      if (parsed == wsframe::Parse::kBad) co_return co_await fail(1002, why);
      if (parsed == wsframe::Parse::kOk) break;
      // Asks for just one byte more than is there, so a short frame is never held up waiting for
      // bytes that may not come.
      if (auto err = co_await fill(end_ - begin_ + 1)) co_return err;
    }
    begin_ += h.size;

    if (h.opcode >= wsframe::kClose) {
      if (end_ - begin_ < h.length) {
        if (auto err = co_await fill(h.length)) co_return err;
      }
      std::string_view payload(buf_.get() + begin_, h.length);
      // Consumed before it is handled, so that the loop goes on at the next frame. The message
      // state is untouched, as control frames may arrive between fragments.
      begin_ += h.length;
      if (auto err = co_await onControl(h, payload)) co_return err;
      continue;
    }
    if (h.opcode == wsframe::kContinuation) {
      if (!inMessage_) co_return co_await fail(1002, "continuation frame outside a message");
    } else {
      if (inMessage_) co_return co_await fail(1002, "new message inside a fragmented one");
      inMessage_ = true;
      text_ = h.opcode == wsframe::kText;
      utf8_.reset();
    }
    remain_ = h.length;
    frameFin_ = h.fin;
    // An empty frame returns no data; when it is not the last of its message, the caller sees
    // empty `data` with messageDone false and must call again.
    if (remain_ == 0) {
      messageDone = frameFin_;
      if (messageDone) {
        inMessage_ = false;
        if (text_ && !utf8_.complete()) co_return co_await fail(1007, "invalid UTF-8 in a text message");
      }
      co_return Error{};
    }
  }
}

// Never calls fill(), so nothing in the buffer moves and earlier views hold. When it declines,
// begin_ is unchanged and readSome() meets the same header again, a malformed one included.
bool WsClient::takeBuffered(std::string_view& data) {
  if (inMessage_ || remain_ > 0 || !buf_) return false;
  std::string_view rest(buf_.get() + begin_, end_ - begin_);
  wsframe::Header h;
  std::string why;
  if (wsframe::parseServerHeader(rest, h, why) != wsframe::Parse::kOk) return false;
  // A parsed header lies wholly within `rest`, so the subtraction cannot wrap.
  if (h.opcode != wsframe::kBinary || !h.fin || rest.size() - h.size < h.length) return false;
  data = rest.substr(h.size, static_cast<size_t>(h.length));
  begin_ += h.size + data.size();
  return true;
}

asio::awaitable<Error> WsClient::read(std::string& out, bool* binary) {
  out.clear();
  for (;;) {
    std::string_view data;
    bool done = false;
    if (auto err = co_await readSome(data, done)) co_return err;
    // remain_: what the frame has announced beyond this piece.
    if (out.size() + data.size() + remain_ > kMaxMessage) {
      co_return co_await fail(1009, fmt::format("message longer than {} MiB", kMaxMessage >> 20));
    }
    out += data;
    if (done) {
      if (binary) *binary = !text_;
      co_return Error{};
    }
  }
}

asio::awaitable<Error> WsClient::onControl(const wsframe::Header& h, std::string_view payload) {
  // The reply needs header room in front and is masked in place, so it is built in a copy. The 125
  // bytes are the protocol's limit for a control payload.
  char reply[kHeaderRoom + 125];
  std::memcpy(reply + kHeaderRoom, payload.data(), payload.size());
  if (h.opcode == wsframe::kPing) {
    co_await sendFrame(wsframe::kPong, reply + kHeaderRoom, payload.size());  // a failed reply shows on the next read
    co_return Error{};
  }
  if (h.opcode == wsframe::kPong) {
    if (pongHandler_) pongHandler_();
    co_return Error{};
  }
  // A close frame: answer with the same code, then report it.
  if (payload.size() == 1) co_return co_await fail(1002, "close frame with a one-byte payload");
  // 1005 stands for a close frame without a code; it is reported to the caller but not sent, as
  // the answer is then empty too.
  int code = 1005;
  std::string_view reason;
  size_t replySize = 0;
  if (payload.size() >= 2) {
    // The code is in network byte order: the bytes 0x03 0xE8 give 1000. The casts keep bytes above
    // 0x7F from being sign-extended.
    code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
    reason = payload.substr(2);
    replySize = 2;
    if (!wsframe::validCloseCode(code)) {
      co_return co_await fail(1002, fmt::format("close frame with the invalid code {}", code));
    }
    wsframe::Utf8Check check;
    if (!check.feed(reason) || !check.complete()) co_return co_await fail(1007, "invalid UTF-8 in a close reason");
  }
  // Only the code is echoed, not the reason. Masking alters `reply` alone, so `reason`, a view of
  // the read buffer, is still intact for the error below.
  co_await sendFrame(wsframe::kClose, reply + kHeaderRoom, replySize);
  co_return wsframe::closedError(code, reason);
}

// Ends the connection after a protocol violation. The close frame is sent first, since nothing can
// follow closeNow(); whether it got out is ignored and `why` is reported either way. Code 1002
// goes out as 0x03 0xEA.
asio::awaitable<Error> WsClient::fail(int code, std::string why) {
  char frame[kHeaderRoom + 2];
  frame[kHeaderRoom] = static_cast<char>(code >> 8);
  frame[kHeaderRoom + 1] = static_cast<char>(code & 0xFF);
  co_await sendFrame(wsframe::kClose, frame + kHeaderRoom, 2);
  closeNow();
  co_return Error::make("websocket: " + why);
}

// Frames are built around the payloads where they lie, so the caller's bytes are masked afterwards
// even if the write fails, and must not be sent again as they are.
asio::awaitable<Error> WsClient::sendFrames(wsframe::Opcode opcode, std::span<const Payload> payloads) {
  asio::const_buffer frames[kMaxBatch];
  size_t count = 0;
  for (const auto& p : payloads) {
    // A seventeenth payload ends the call before anything is sent, though the first 16 are masked
    // by then.
    if (count == kMaxBatch) co_return Error::make("websocket: too many messages in one write");
    const size_t headerSize = wsframe::clientHeaderSize(p.size);
    // The header ends exactly where the payload begins: 5 bytes of payload take a 6-byte header,
    // and the rest of the room goes unused.
    char* start = p.data - headerSize;
    uint8_t key[4];
    wsframe::randomKey(key);
    wsframe::writeClientHeader(start, opcode, p.size, key);
    wsframe::mask(p.data, p.size, key);
    frames[count++] = asio::buffer(start, headerSize + p.size);
  }
  // Held until the whole batch is written, so that another writer's frame cannot land inside one
  // of these.
  co_await writeLock_.lock();
  error_code ec;
  co_await s_->writeAll(std::span<asio::const_buffer>(frames, count), ec);
  writeLock_.unlock();
  co_return ec ? Error::fromCode(ec) : Error{};
}

asio::awaitable<Error> WsClient::sendFrame(wsframe::Opcode opcode, char* payload, size_t n) {
  const Payload one[1] = {{payload, n}};
  co_return co_await sendFrames(opcode, one);
}

asio::awaitable<Error> WsClient::writeBinaryInPlace(std::span<const Payload> payloads) {
  co_return co_await sendFrames(wsframe::kBinary, payloads);
}

asio::awaitable<Error> WsClient::writeText(std::string_view text) {
  // Masking would overwrite the caller's text, and there is no room before it, so it is copied.
  std::vector<char> frame(kHeaderRoom + text.size());
  std::memcpy(frame.data() + kHeaderRoom, text.data(), text.size());
  co_return co_await sendFrame(wsframe::kText, frame.data() + kHeaderRoom, text.size());
}

asio::awaitable<Error> WsClient::ping() {
  char frame[kHeaderRoom];
  // The payload pointer is one past the end of the array, which is fine for a size of 0.
  co_return co_await sendFrame(wsframe::kPing, frame + kHeaderRoom, 0);
}

asio::awaitable<void> WsClient::lingeringClose(std::chrono::steady_clock::duration limit) {
  buf_.reset();  // what still arrives is dropped unread
  // Keeps the offsets in step with the missing buffer.
  begin_ = end_ = 0;
  co_await s_->lingeringClose(limit);
}

void WsClient::closeNow() {
  error_code ignored;
  // The result is ignored, as the peer may already have ended the connection.
  s_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  s_->close();
}

asio::any_io_executor WsClient::executor() { return s_->socket().get_executor(); }

}  // namespace cv
