// The data connection's own WebSocket framing against a hand-written server
// on loopback: frames that arrive with the handshake's answer, fragments with
// a ping between them, close frames, protocol errors, batched writes, long
// messages, and handshake answers that must be refused.
#include "net/dataconn.h"

#include "support/sockets.h"
#include "support/targets.h"
#include "support/websocket.h"
#include "tunnel/diagnose.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>

namespace cv {
namespace {

using namespace std::chrono_literals;

template <typename F>
auto run(F f) {
  auto result = asio::co_spawn(nextExecutor(), std::move(f), asio::use_future);
  if (result.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    // Returning here would unwind the locals that the unfinished coroutine still refers to, so the
    // whole process ends instead of one failed test.
    std::abort();
  }
  return result.get();
}

using cvtest::serverFrame;

// A frame the client sent, unmasked.
struct ClientFrame {
  int opcode = -1;
  bool masked = false;
  std::string payload;
};

// A WebSocket server that answers the handshake (with `answer` in place of a
// correct one when given), sends `frames` in the same write, then records
// every frame the client sends until it closes.
struct ScriptedServer {
  explicit ScriptedServer(std::string frames_ = {}, std::string answer_ = {})
      : frames(std::move(frames_)), answer(std::move(answer_)) {
    start();
  }

  // frames and answer are set before start() and then read without the lock; request and received
  // are filled in by the handler while the test runs, so both sides take mu for them.
  std::string frames;
  std::string answer;
  std::mutex mu;
  std::string request;
  std::vector<ClientFrame> received;
  // Declared last and so destroyed first, while the mutex and strings its handler uses still
  // exist.
  std::unique_ptr<cvtest::TcpServer> tcp;

  void start() {
    tcp = std::make_unique<cvtest::TcpServer>([this](int fd) {
      std::string req;
      // One byte per recv, so that nothing after the blank line is swallowed: what follows the
      // request belongs to the FrameReader loop below.
      char c;
      while (req.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) req += c;
      {
        std::lock_guard l(mu);
        request = req;
      }
      // A correct accept header is derived from the key in this very request, so it cannot be
      // scripted beforehand; a scripted answer goes out as it stands.
      std::string head = answer.empty() ? cvtest::switchingProtocols(cvtest::requestHeader(req, "Sec-WebSocket-Key"))
                                        : answer;
      if (!cvtest::sendAll(fd, head + frames)) return;
      cvtest::FrameReader reader;
      // Lives outside the recv loop because a frame may span several reads: the first callback
      // appends each piece, the second runs at the end of a frame, records it and empties the
      // buffer for the next.
      std::string payload;
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        bool wellFormed = reader.feed(
            buf, static_cast<size_t>(n), true,
            [&](const cvtest::FrameReader::Frame&, const char* p, size_t len) { payload.append(p, len); },
            [&](const cvtest::FrameReader::Frame& f) {
              std::lock_guard l(mu);
              received.push_back({f.opcode, f.masked, std::move(payload)});
              payload.clear();
            });
        if (!wellFormed) return;
      }
    });
  }
  std::string url() const { return "ws://" + tcp->addr() + "/ws/tunnels"; }
  std::vector<ClientFrame> frames_() {
    std::lock_guard l(mu);
    return received;
  }
};

std::unique_ptr<DataConn> dial(const std::string& url, WsConn::DialFailure& failure) {
  return run([&]() -> asio::awaitable<std::unique_ptr<DataConn>> {
    HeaderList headers{{"X-Tunnel-ID", "t1"}};
    co_return co_await DataConn::dial(nullptr, url, headers, 5s, failure);
  });
}

// Reads whole messages until an error; returns them and the error.
std::pair<std::vector<std::string>, Error> readAll(DataConn& conn) {
  // The loop has no way out but an error, so the scripted frames must end in one, such as a close
  // frame or a protocol violation; otherwise run() could give up after its 20 seconds.
  return run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, Error>> {
    std::vector<std::string> messages;
    for (;;) {
      std::string m;
      Error err = co_await conn.read(m);
      if (err) co_return std::make_pair(messages, err);
      messages.push_back(m);
    }
  });
}

// Waits until the server has recorded `n` frames.
std::vector<ClientFrame> waitFrames(ScriptedServer& s, size_t n) {
  // Polls for up to 400 * 10 ms = 4 s, because the server may record a frame after the client's
  // call has returned. On a timeout it hands back fewer than n frames, so callers check the size
  // first.
  for (int i = 0; i < 400 && s.frames_().size() < n; i++) std::this_thread::sleep_for(10ms);
  return s.frames_();
}

TEST(DataConn, ReadsFramesThatArriveWithTheHandshakeAnswerAndAnswersPings) {
  // The first byte holds the final bit (0x80) and the opcode: 0x01 opens a text message, 0x00
  // continues it and 0x80 ends it, so "frag", "men" and "ted" become one message although the ping
  // 0x89 comes between them. The empty 0x82 frame must still count as a message. The close payload
  // starts with a big-endian code, 0x0F * 256 + 0xA1 = 4001, followed by the reason.
  ScriptedServer s(serverFrame(0x82, "first") + serverFrame(0x01, "frag") + serverFrame(0x89, "are you there") +
                   serverFrame(0x00, "men") + serverFrame(0x80, "ted") + serverFrame(0x82, "") +
                   serverFrame(0x88, std::string("\x0F\xA1", 2) + "bye"));
  WsConn::DialFailure failure;
  auto conn = dial(s.url(), failure);
  ASSERT_TRUE(conn) << failure.err.text();
  auto [messages, err] = readAll(*conn);
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "fragmented", ""}));
  ASSERT_TRUE(err.hasKind(kWebSocketClosed)) << err.text();
  EXPECT_EQ(err.findKind(kWebSocketClosed).code(), 4001);
  EXPECT_EQ(err.text(), "websocket: close 4001: bye");
  auto frames = waitFrames(s, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 0xA);
  EXPECT_EQ(frames[0].payload, "are you there");
  EXPECT_EQ(frames[1].opcode, 0x8);
  EXPECT_EQ(frames[1].payload, std::string("\x0F\xA1", 2));
  EXPECT_TRUE(frames[0].masked && frames[1].masked);
  std::lock_guard l(s.mu);
  EXPECT_NE(s.request.find("X-Tunnel-Id: t1\r\n"), std::string::npos) << s.request;
  EXPECT_NE(s.request.find("GET /ws/tunnels HTTP/1.1\r\n"), std::string::npos) << s.request;
}

TEST(DataConn, ProtocolErrorsEndTheConnectionWithACloseFrame) {
  // In the table, 0x81 as the second byte sets the mask bit, which a server may not do; 0xC2 is
  // 0x82 with a reserved bit added; opcode 3 is undefined. C0 80 is an overlong encoding of NUL,
  // and E2 82 is the start of a three-byte character that the final frame cuts off.
  struct Case {
    const char* name;
    std::string frames;
    int closeCode;
  } cases[] = {
      {"masked frame", std::string("\x82\x81\x01\x02\x03\x04\x41", 7), 1002},
      {"reserved bit", serverFrame(0xC2, "x"), 1002},
      {"unknown opcode", serverFrame(0x83, "x"), 1002},
      {"continuation outside a message", serverFrame(0x80, "x"), 1002},
      {"new message inside a fragmented one", serverFrame(0x02, "a") + serverFrame(0x82, "b"), 1002},
      {"one-byte close payload", serverFrame(0x88, "x"), 1002},
      {"invalid UTF-8 text", serverFrame(0x81, "\xC0\x80"), 1007},
      {"text cut inside a character", serverFrame(0x81, "\xE2\x82"), 1007},
  };
  for (const auto& c : cases) {
    ScriptedServer s(c.frames);
    WsConn::DialFailure failure;
    auto conn = dial(s.url(), failure);
    ASSERT_TRUE(conn) << c.name << ": " << failure.err.text();
    auto [messages, err] = readAll(*conn);
    EXPECT_TRUE(messages.empty()) << c.name;
    EXPECT_TRUE(err) << c.name;
    EXPECT_FALSE(err.hasKind(kWebSocketClosed)) << c.name << ": " << err.text();
    auto frames = waitFrames(s, 1);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].opcode, 0x8) << c.name;
    ASSERT_EQ(frames[0].payload.size(), 2u) << c.name;
    // The casts matter where char is signed: 1002 travels as 03 EA, and EA would otherwise widen
    // to a negative number and spoil the result.
    EXPECT_EQ((static_cast<uint8_t>(frames[0].payload[0]) << 8) | static_cast<uint8_t>(frames[0].payload[1]),
              c.closeCode)
        << c.name;
  }
}

TEST(DataConn, LongMessagesArriveWholeInPiecesOfAtMostTheGatherSize) {
  std::string big(300000, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, which helps lost or
  // misplaced blocks show up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);
  ScriptedServer s(serverFrame(0x02, big.substr(0, 100000)) + serverFrame(0x80, big.substr(100000)) +
                   serverFrame(0x82, "after"));
  WsConn::DialFailure failure;
  auto conn = dial(s.url(), failure);
  ASSERT_TRUE(conn) << failure.err.text();
  auto pieces = run([&]() -> asio::awaitable<std::vector<std::pair<std::string, bool>>> {
    std::vector<std::pair<std::string, bool>> out;
    for (;;) {
      std::string_view data;
      bool done = false;
      if (co_await conn->readSome(data, done)) co_return out;
      out.emplace_back(std::string(data), done);
      if (done && data == "after") co_return out;
    }
  });
  std::string joined;
  size_t i = 0;
  for (; i < pieces.size() && joined.size() < big.size(); i++) {
    joined += pieces[i].first;
    // The done flag must be set on the piece that completes the 300000 bytes and on none before
    // it, not even at the frame boundary after 100000 bytes.
    EXPECT_EQ(pieces[i].second, joined.size() == big.size()) << "piece " << i;
  }
  EXPECT_TRUE(joined == big);
  ASSERT_EQ(i + 1, pieces.size());
  EXPECT_EQ(pieces[i].first, "after");
  EXPECT_TRUE(pieces[i].second);
}

TEST(DataConn, BatchedWritesSendOneMaskedMessagePerPayload) {
  ScriptedServer s;
  WsConn::DialFailure failure;
  auto conn = dial(s.url(), failure);
  ASSERT_TRUE(conn) << failure.err.text();
  // 125 is the longest payload whose length fits the short header form, 70000 no longer fits 16
  // bits and takes the longest form, and the empty payload must still produce a frame.
  std::vector<std::string> payloads = {std::string(""), std::string(125, 'a'), std::string(70000, 'b'),
                                       std::string("last")};
  std::vector<std::vector<char>> storage;
  std::vector<DataConn::Payload> batch;
  for (const auto& p : payloads) {
    // Each buffer keeps kHeaderRoom bytes free in front of the payload, and the batch points past
    // them, which leaves space for a header directly before the data.
    storage.emplace_back(DataConn::kHeaderRoom + p.size());
    std::copy(p.begin(), p.end(), storage.back().begin() + DataConn::kHeaderRoom);
  }
  for (size_t i = 0; i < payloads.size(); i++) {
    batch.push_back({storage[i].data() + DataConn::kHeaderRoom, payloads[i].size()});
  }
  Error err = run([&]() -> asio::awaitable<Error> {
    if (Error e = co_await conn->writeBinaryInPlace(std::span<const DataConn::Payload>(batch.data(), 3))) co_return e;
    if (Error e = co_await conn->writeBinaryInPlace(std::span<const DataConn::Payload>(&batch[3], 1))) co_return e;
    co_return co_await conn->writeText("{\"type\":\"error\"}\n");
  });
  ASSERT_FALSE(err) << err.text();
  auto frames = waitFrames(s, 5);
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(frames[i].opcode, 0x2) << i;
    EXPECT_TRUE(frames[i].masked) << i;
    // Compared with payloads, not with storage, since an in-place write may alter the buffers it
    // was given.
    EXPECT_TRUE(frames[i].payload == payloads[i]) << i;
  }
  EXPECT_EQ(frames[4].opcode, 0x1);
  EXPECT_EQ(frames[4].payload, "{\"type\":\"error\"}\n");
}

TEST(DataConn, HandshakeAnswersThatAreRefused) {
  // A status is expected when the server answered something other than 101; an answer that claims
  // 101 but is invalid carries none.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<int> status;
  } cases[] = {
      {"declined", "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nno way", 403},
      {"wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n",
       std::nullopt},
      {"no upgrade header",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n", std::nullopt},
      {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedServer s("", c.answer);
    WsConn::DialFailure failure;
    auto conn = dial(s.url(), failure);
    EXPECT_FALSE(conn) << c.name;
    EXPECT_TRUE(failure.err.hasKind(kBadHandshake)) << c.name << ": " << failure.err.text();
    EXPECT_EQ(failure.httpStatus, c.status) << c.name;
  }
}

}  // namespace
}  // namespace cv
