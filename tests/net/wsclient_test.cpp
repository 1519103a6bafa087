// The WebSocket client against hand-written servers on loopback: frames that
// arrive with the handshake's answer, fragments with a ping between them,
// whole text and binary messages, pings and pongs, close frames and their
// codes, protocol errors, batched writes, long messages, handshake answers
// that must be refused, the dial's addresses and its one time limit.
#include "net/wsclient.h"
#include "net/wshandshake.h"

#include "cloudsim/cloudsim.h"
#include "support/process.h"
#include "support/sockets.h"
#include "support/targets.h"
#include "support/websocket.h"
#include "tunnel/diagnose.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <mutex>

namespace cv {
namespace {

using namespace std::chrono_literals;

// Runs the coroutine that f returns and blocks until its result is there. The callers' lambdas
// capture locals by reference, so after 20 seconds the process is aborted: returning would destroy
// those locals while the coroutine could still use them.
template <typename F>
auto run(F f, asio::any_io_executor executor = nextExecutor()) {
  auto result = asio::co_spawn(executor, std::move(f), asio::use_future);
  if (result.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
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
    // The handler starts using the members as soon as a client connects, so the server is created
    // in the constructor's body, after every member has been initialized.
    start();
  }

  std::string frames;
  std::string answer;
  // Guards request and received, which the handler writes while the test reads them. frames and
  // answer are set before the server starts and are only read after that.
  std::mutex mu;
  std::string request;
  std::vector<ClientFrame> received;
  // Declared last and so destroyed first, while the mutex and the vectors its handler uses still
  // exist.
  std::unique_ptr<cvtest::TcpServer> tcp;

  void start() {
    tcp = std::make_unique<cvtest::TcpServer>([this](int fd) {
      // Read in chunks (byte by byte, a long header takes seconds under
      // Wine); what follows the header goes to the frame reader.
      std::string req;
      char buf[4096];
      size_t end;
      while ((end = req.find("\r\n\r\n")) == std::string::npos) {
        long n = cvtest::recvSome(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string rest;
      if (end != std::string::npos) {
        rest = req.substr(end + 4);
        req.resize(end + 4);
      }
      {
        std::lock_guard l(mu);
        request = req;
      }
      std::string head = answer.empty() ? cvtest::switchingProtocols(cvtest::requestHeader(req, "Sec-WebSocket-Key"))
                                        : answer;
      if (!cvtest::sendAll(fd, head + frames)) return;
      cvtest::FrameReader reader;
      std::string payload;
      for (bool first = true;; first = false) {
        long n = first ? static_cast<long>(rest.size()) : cvtest::recvSome(fd, buf, sizeof buf);
        if (!first && n <= 0) return;
        bool wellFormed = reader.feed(
            first ? rest.data() : buf, static_cast<size_t>(n), true,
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

std::unique_ptr<WsClient> dial(const std::string& url, WsClient::DialFailure& failure) {
  return run([&]() -> asio::awaitable<std::unique_ptr<WsClient>> {
    HeaderList headers{{"X-Tunnel-ID", "t1"}};
    co_return co_await WsClient::dial(nullptr, url, headers, 5s, failure);
  });
}

// Reads whole messages until an error; returns them and the error, and
// their kinds in `binary` when given.
std::pair<std::vector<std::string>, Error> readAll(WsClient& conn, std::vector<bool>* binary = nullptr) {
  // The loop has no other exit than an error, so a script must end in a close frame or a protocol
  // error; otherwise run() aborts the test. A kind is stored only after its message was read
  // whole, which keeps both lists at equal length.
  return run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, Error>> {
    std::vector<std::string> messages;
    for (;;) {
      std::string m;
      bool isBinary = false;
      Error err = co_await conn.read(m, &isBinary);
      if (err) co_return std::make_pair(messages, err);
      messages.push_back(m);
      if (binary) binary->push_back(isBinary);
    }
  });
}

// A close payload is the code in two bytes, high byte first, then the reason. For 4001, which is
// 0x0FA1, the bytes are 0x0F and 0xA1.
std::string closePayload(int code, const std::string& reason = {}) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// Gives -1 for anything but a close frame that carries a code. The casts matter where char is
// signed: 1000 arrives as 0x03 0xE8, and 0xE8 would otherwise be extended to a negative number and
// spoil the result.
int closeCodeOf(const ClientFrame& f) {
  if (f.opcode != 0x8 || f.payload.size() < 2) return -1;
  return (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]);
}

// An address where nothing listens.
tcp::endpoint closedPort() {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(cvtest::closedLoopbackPort())};
}

// Waits until the server has recorded `n` frames.
std::vector<ClientFrame> waitFrames(ScriptedServer& s, size_t n) {
  // Gives up after 400 rounds of 10 ms, about 4 seconds, and returns what there is. Callers
  // therefore check the count before they index into the result.
  for (int i = 0; i < 400 && s.frames_().size() < n; i++) std::this_thread::sleep_for(10ms);
  return s.frames_();
}

// The first byte of a frame holds the final-fragment bit 0x80 and the opcode. So 0x01, 0x00 and
// 0x80 carry one text message in three fragments, and the ping 0x89 in between must be answered
// without disturbing it. The empty frame 0x82 still counts as a message of its own.
TEST(WsClient, ReadsFramesThatArriveWithTheHandshakeAnswerAndAnswersPings) {
  ScriptedServer s(serverFrame(0x82, "first") + serverFrame(0x01, "frag") + serverFrame(0x89, "are you there") +
                   serverFrame(0x00, "men") + serverFrame(0x80, "ted") + serverFrame(0x82, "") +
                   serverFrame(0x88, std::string("\x0F\xA1", 2) + "bye"));
  WsClient::DialFailure failure;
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
  // The echoed close carries only the code; the server's reason "bye" is not sent back.
  EXPECT_EQ(frames[1].payload, std::string("\x0F\xA1", 2));
  EXPECT_TRUE(frames[0].masked && frames[1].masked);
  std::lock_guard l(s.mu);
  // The header was given as X-Tunnel-ID, so this also fixes the spelling in which the client sends
  // names.
  EXPECT_NE(s.request.find("X-Tunnel-Id: t1\r\n"), std::string::npos) << s.request;
  EXPECT_NE(s.request.find("GET /ws/tunnels HTTP/1.1\r\n"), std::string::npos) << s.request;
}

// Frames of a text message of `size` bytes (a multiple of 64 KiB), the
// last with FIN when `fin`.
std::string fragments(size_t size, bool fin) {
  const std::string piece(64 << 10, 'f');
  std::string out;
  for (size_t at = 0; at < size; at += piece.size()) {
    const bool last = at + piece.size() == size;
    out += serverFrame(static_cast<uint8_t>((at == 0 ? 0x01 : 0x00) | (last && fin ? 0x80 : 0)), piece);
  }
  return out;
}

TEST(WsClient, ProtocolErrorsEndTheConnectionWithACloseFrame) {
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
      {"a frame that announces 2^40 bytes",
       std::string("\x81\x7F\x00\x00\x01\x00\x00\x00\x00\x00", 10) + std::string(WsClient::kGather, 'h'), 1009},
      {"continuation frames past the limit", fragments(WsClient::kMaxMessage, false) + serverFrame(0x00, "x"), 1009},
  };
  for (const auto& c : cases) {
    ScriptedServer s(c.frames);
    WsClient::DialFailure failure;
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
    EXPECT_EQ((static_cast<uint8_t>(frames[0].payload[0]) << 8) | static_cast<uint8_t>(frames[0].payload[1]),
              c.closeCode)
        << c.name;
  }
}

TEST(WsClient, LongMessagesArriveWholeInPiecesOfAtMostTheGatherSize) {
  std::string big(300000, '\0');
  // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so a block that
  // is lost, repeated or swapped shows up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);
  ScriptedServer s(serverFrame(0x02, big.substr(0, 100000)) + serverFrame(0x80, big.substr(100000)) +
                   serverFrame(0x82, "after"));
  WsClient::DialFailure failure;
  auto conn = dial(s.url(), failure);
  ASSERT_TRUE(conn) << failure.err.text();
  auto pieces = run([&]() -> asio::awaitable<std::vector<std::pair<std::string, bool>>> {
    std::vector<std::pair<std::string, bool>> out;
    for (;;) {
      std::string_view data;
      bool done = false;
      if (co_await conn->readSome(data, done)) co_return out;
      // Copied at once, because the view is valid only until the next readSome().
      out.emplace_back(std::string(data), done);
      if (done && data == "after") co_return out;
    }
  });
  std::string joined;
  size_t i = 0;
  for (; i < pieces.size() && joined.size() < big.size(); i++) {
    joined += pieces[i].first;
    // done must be true only on the piece that completes the message. The end of the first
    // fragment, at 100000 of 300000 bytes, is not the end of the message and must not be reported
    // as one.
    EXPECT_EQ(pieces[i].second, joined.size() == big.size()) << "piece " << i;
  }
  EXPECT_TRUE(joined == big);
  // Exactly one piece may be left, so the long message must not run into the short one that
  // follows it.
  ASSERT_EQ(i + 1, pieces.size());
  EXPECT_EQ(pieces[i].first, "after");
  EXPECT_TRUE(pieces[i].second);
}

// takeBuffered() must refuse whatever it cannot hand over whole: after "three" a ping is next,
// after "four" a text message, after "five" an unfinished fragment, after "six" a continuation.
// The last frame announces 10 bytes of which only 3 are sent, so it is refused as incomplete. A
// refusal must leave the frame in place for the next readSome().
TEST(WsClient, TakesOnlyWholeBinaryMessagesThatHaveArrivedWithoutReading) {
  ScriptedServer s(serverFrame(0x82, "one") + serverFrame(0x82, "two") + serverFrame(0x82, "three") +
                   serverFrame(0x89, "p") + serverFrame(0x82, "four") + serverFrame(0x81, "five") +
                   serverFrame(0x02, "six") + serverFrame(0x80, "x") + cvtest::frameHeader(0x82, 10) + "abc");
  WsClient::DialFailure failure;
  auto conn = dial(s.url(), failure);
  ASSERT_TRUE(conn) << failure.err.text();
  // Each step: "r" reads with readSome(), "t" tries takeBuffered(); what it gave ("-" for a refusal).
  auto steps = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    std::vector<std::string_view> views;  // all still valid until the next readSome()
    auto read = [&]() -> asio::awaitable<void> {
      std::string_view data;
      bool done = false;
      if (auto err = co_await conn->readSome(data, done)) out.push_back("r error " + err.text());
      else out.push_back("r " + std::string(data) + (done ? "" : "..."));
    };
    auto take = [&] {
      std::string_view data;
      bool took = conn->takeBuffered(data);
      out.push_back("t " + (took ? std::string(data) : "-"));
      if (took) views.push_back(data);
    };
    co_await read();
    take();
    take();
    take();
    // Reads the views of "two" and "three" after further takeBuffered() calls, and before
    // readSome() may invalidate them.
    out.push_back("views " + std::string(views[0]) + std::string(views[1]));
    co_await read();  // answers the ping on the way
    take();
    co_await read();
    take();
    co_await read();
    take();
    co_await read();
    take();
    co_return out;
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"r one", "t two", "t three", "t -", "views twothree", "r four", "t -",
                                             "r five", "t -", "r six...", "t -", "r x", "t -"}));
  // The single frame recorded is the pong, sent while readSome() moved past the ping to "four".
  auto frames = waitFrames(s, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0xA);
}

TEST(WsClient, BatchedWritesSendOneMaskedMessagePerPayload) {
  ScriptedServer s;
  WsClient::DialFailure failure;
  auto conn = dial(s.url(), failure);
  ASSERT_TRUE(conn) << failure.err.text();
  // The sizes reach different forms of the frame length: 0 is the empty message, 125 the longest
  // that fits the 7-bit field, and 70000 exceeds 65535 and so needs the 64-bit field.
  std::vector<std::string> payloads = {std::string(""), std::string(125, 'a'), std::string(70000, 'b'),
                                       std::string("last")};
  std::vector<std::vector<char>> storage;
  std::vector<WsClient::Payload> batch;
  for (const auto& p : payloads) {
    // Each payload has kHeaderRoom writable bytes in front of it, and the batch entries point
    // behind that room. The client can then put the frame header directly before the data.
    storage.emplace_back(WsClient::kHeaderRoom + p.size());
    std::copy(p.begin(), p.end(), storage.back().begin() + WsClient::kHeaderRoom);
  }
  for (size_t i = 0; i < payloads.size(); i++) {
    batch.push_back({storage[i].data() + WsClient::kHeaderRoom, payloads[i].size()});
  }
  Error err = run([&]() -> asio::awaitable<Error> {
    // Three payloads go out in one call and the fourth in another, yet the server must see one
    // frame for each, in the same order. The text message after them shows that the stream is
    // still correctly framed.
    if (Error e = co_await conn->writeBinaryInPlace(std::span<const WsClient::Payload>(batch.data(), 3))) co_return e;
    if (Error e = co_await conn->writeBinaryInPlace(std::span<const WsClient::Payload>(&batch[3], 1))) co_return e;
    co_return co_await conn->writeText("{\"type\":\"error\"}\n");
  });
  ASSERT_FALSE(err) << err.text();
  auto frames = waitFrames(s, 5);
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(frames[i].opcode, 0x2) << i;
    EXPECT_TRUE(frames[i].masked) << i;
    // Compared with the untouched originals, not with storage, whose buffers were handed over for
    // writing in place.
    EXPECT_TRUE(frames[i].payload == payloads[i]) << i;
  }
  EXPECT_EQ(frames[4].opcode, 0x1);
  EXPECT_EQ(frames[4].payload, "{\"type\":\"error\"}\n");
}

// The accept value is the Base64 form of the SHA-1 digest of the key followed by a fixed GUID. The
// digest's 20 bytes always give 28 characters.
TEST(WsHandshake, AcceptValueOfTheProtocolsOwnExampleAndOfAnEmptyKey) {
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // SHA-1 of the fixed GUID alone: a second, independent value.
  EXPECT_EQ(webSocketAccept(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

// A value the request cannot carry is an error of the dial, before any
// connection; the longest one that can is sent whole.
TEST(WsClient, HeaderValuesThatCannotBeSentFailTheDial) {
  const std::string atBound(kMaxHeaderValue, 'k');
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb", ""},
      {atBound, ""},
      {atBound + "k", "invalid value for header Authorization: longer than 65533 bytes"},
      {"k\r\nX-Evil: 1", "invalid value for header Authorization: control characters are not allowed"},
      {std::string("k\0", 2), "invalid value for header Authorization: control characters are not allowed"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.substr(0, 20));
    ScriptedServer s;
    WsClient::DialFailure failure;
    const HeaderList headers{{"Authorization", value}};
    auto conn = run([&]() -> asio::awaitable<std::unique_ptr<WsClient>> {
      co_return co_await WsClient::dial(nullptr, s.url(), headers, 5s, failure);
    });
    EXPECT_EQ(errorText(failure.err), want.empty() ? "<nil>" : want);
    if (!want.empty()) continue;
    ASSERT_TRUE(conn);
    std::lock_guard l(s.mu);
    EXPECT_NE(s.request.find("\r\nAuthorization: " + value + "\r\n"), std::string::npos);
  }
}

TEST(WsClient, HandshakeAnswersThatAreRefused) {
  struct Case {
    const char* name;
    std::string answer;
    // Compared as an optional, so a refusal that leaves the status unset fails as well. An unset
    // status is what a dial that got no answer reports.
    std::optional<int> status;
  } cases[] = {
      {"declined", "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nno way", 403},
      // The status decides, whatever the version; a 101 that does not
      // accept the upgrade is reported as that status too.
      {"HTTP/1.0 refusal", "HTTP/1.0 503 Service Unavailable\r\n\r\n", 503},
      {"HTTP/1.0 declined", "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 403},
      {"wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n",
       101},
      {"no upgrade header",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n", 101},
      {"HTTP/1.0 101", "HTTP/1.0 101 Switching Protocols\r\n\r\n", 101},
  };
  for (const auto& c : cases) {
    ScriptedServer s("", c.answer);
    WsClient::DialFailure failure;
    auto conn = dial(s.url(), failure);
    EXPECT_FALSE(conn) << c.name;
    EXPECT_TRUE(failure.err.hasKind(kBadHandshake)) << c.name << ": " << failure.err.text();
    EXPECT_EQ(failure.httpStatus, c.status) << c.name;
  }
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

TEST(WsClient, ReadsWholeMessagesWithTheirKindAcrossFragments) {
  // The two bytes of one character, C3 A9, are split between fragments. The UTF-8 check must
  // therefore carry its state across frames and reject an incomplete character only at the end of
  // the message.
  ScriptedServer s(serverFrame(0x01, "he") + serverFrame(0x89, "p") + serverFrame(0x00, "l\xC3") +
                   serverFrame(0x80, "\xA9") + serverFrame(0x02, std::string("\x00\x01", 2)) +
                   serverFrame(0x80, "\x02") + serverFrame(0x81, "") + serverFrame(0x82, "b") +
                   serverFrame(0x88, closePayload(1000)));
  WsClient::DialFailure failure;
  auto conn = dial(s.url(), failure);
  ASSERT_TRUE(conn) << failure.err.text();
  std::vector<bool> binary;
  auto [messages, err] = readAll(*conn, &binary);
  EXPECT_EQ(messages, (std::vector<std::string>{"hel\xC3\xA9", std::string("\x00\x01\x02", 3), "", "b"}));
  // The kind comes from a message's first frame, since continuation frames have opcode 0 and do
  // not repeat it.
  EXPECT_EQ(binary, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(err.findKind(kWebSocketClosed).code(), 1000) << err.text();
}

TEST(WsClient, MessagesOfTheLimitAreReadWhole) {
  const size_t limit = WsClient::kMaxMessage;
  ScriptedServer s(fragments(limit, true) + serverFrame(0x81, std::string(limit, 'w')) +
                   serverFrame(0x88, closePayload(1000)));
  WsClient::DialFailure failure;
  auto conn = dial(s.url(), failure);
  ASSERT_TRUE(conn) << failure.err.text();
  auto [messages, err] = readAll(*conn);
  ASSERT_EQ(messages.size(), 2u) << err.text();
  EXPECT_EQ(messages[0], std::string(limit, 'f'));
  EXPECT_EQ(messages[1], std::string(limit, 'w'));
  EXPECT_EQ(err.findKind(kWebSocketClosed).code(), 1000) << err.text();
}

TEST(WsClient, SendsEmptyPingsAndCallsThePongHookForEveryPong) {
  ScriptedServer s(serverFrame(0x8A, "") + serverFrame(0x81, "a") + serverFrame(0x8A, "x") + serverFrame(0x8A, "") +
                   serverFrame(0x88, closePayload(1000)));
  WsClient::DialFailure failure;
  auto conn = dial(s.url(), failure);
  ASSERT_TRUE(conn) << failure.err.text();
  int pongs = 0;
  // The pongs may have arrived with the handshake's answer, before the hook is set. All three must
  // still reach it, because frames are handled only once something reads.
  conn->onPong([&] { pongs++; });
  Error pingErr = run([&] { return conn->ping(); });
  ASSERT_FALSE(pingErr) << pingErr.text();
  auto [messages, err] = readAll(*conn);
  EXPECT_EQ(messages, std::vector<std::string>{"a"});
  // Two of the pongs follow the message "a" and one of them has a payload; none of them answers a
  // particular ping, and each must be counted.
  EXPECT_EQ(pongs, 3);
  auto frames = waitFrames(s, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 0x9);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, "");
  EXPECT_EQ(closeCodeOf(frames[1]), 1000);
}

TEST(WsClient, CloseFramesAreEchoedUnlessTheirCodeMayNotBeSent) {
  struct Case {
    int code;
    // Whether the code may appear in a close frame. 1005, 1006 and 1015 are meant only for local
    // reporting, 1004 is reserved, 999 lies below the range and 2999 is unassigned in the
    // protocol's own range. From 3000 on, codes belong to libraries and applications.
    bool valid;
  } cases[] = {{1000, true},  {1001, true},  {3000, true},  {4001, true},  {1005, false},
               {1006, false}, {1015, false}, {999, false},  {1004, false}, {2999, false}};
  for (const auto& c : cases) {
    ScriptedServer s(serverFrame(0x88, closePayload(c.code, "why")));
    WsClient::DialFailure failure;
    auto conn = dial(s.url(), failure);
    ASSERT_TRUE(conn) << c.code << ": " << failure.err.text();
    auto [messages, err] = readAll(*conn);
    ASSERT_TRUE(err) << c.code;
    EXPECT_EQ(err.hasKind(kWebSocketClosed), c.valid) << c.code << ": " << err.text();
    if (c.valid) {
      EXPECT_EQ(err.findKind(kWebSocketClosed).code(), c.code);
    }
    auto frames = waitFrames(s, 1);
    ASSERT_EQ(frames.size(), 1u) << c.code;
    // A code that may not be sent is answered as a protocol error, 1002, instead of being
    // repeated.
    EXPECT_EQ(closeCodeOf(frames[0]), c.valid ? c.code : 1002) << c.code;
  }
}

TEST(WsClient, OnlyAMarkedReadFailureIsATimeout) {
  for (bool marked : {true, false}) {
    ScriptedServer s;  // silent after the handshake
    WsClient::DialFailure failure;
    auto conn = dial(s.url(), failure);
    ASSERT_TRUE(conn) << failure.err.text();
    // The read and the timer run on the connection's own executor, so closing and marking happen
    // where the connection does its work.
    auto executor = conn->executor();
    Error err = run(
        [&]() -> asio::awaitable<Error> {
          auto timer = std::make_shared<asio::steady_timer>(executor, 50ms);
          // The handler holds the timer as well, because destroying a timer cancels its wait.
          timer->async_wait([&, timer](boost::system::error_code) {
            // The mark has to come before closeNow(), so that it is already set when the pending
            // read fails. Without it the same failure counts as an ordinary error.
            if (marked) conn->markTimedOut();
            conn->closeNow();
          });
          std::string m;
          co_return co_await conn->read(m);
        },
        executor);
    ASSERT_TRUE(err) << marked;
    EXPECT_EQ(isTimeout(err), marked) << err.text();
    if (marked) {
      EXPECT_EQ(err.text(), "read: i/o timeout");
    }
  }
}

TEST(WsClient, DialTriesEachAddressAndReportsTheFirstFailure) {
  ScriptedServer s;
  const tcp::endpoint first = closedPort(), second = closedPort();
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.tcp->port()));
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    std::string error;  // empty: connects
  } cases[] = {
      {"all refused", {first, second},
       "dial tcp 127.0.0.1:" + std::to_string(first.port()) + ": Connection refused"},
      {"a later one answers", {first, server}, ""},
  };
  for (const auto& c : cases) {
    WsClient::DialFailure failure;
    // The host is not looked up when the addresses are given.
    auto conn = run([&]() -> asio::awaitable<std::unique_ptr<WsClient>> {
      DialOptions options{.limit = 5s, .endpoints = c.endpoints};
      // Names under .invalid never resolve, so this dial can succeed only by using the given
      // endpoints.
      co_return co_await WsClient::dial(nullptr, "ws://server.invalid/ws/tunnels", HeaderList{}, std::move(options),
                                        failure);
    });
    EXPECT_EQ(conn == nullptr, !c.error.empty()) << c.name << ": " << failure.err.text();
    // In the second case the first address is refused before the next one answers; that earlier
    // failure must not remain in failure after a successful dial.
    EXPECT_EQ(failure.err.text(), c.error.empty() ? std::string() : c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(failure.err.sys(), asio::error::connection_refused) << c.name;
    }
  }
}

TEST(WsClient, OneTimeLimitCoversTheConnectionTlsAndTheUpgrade) {
  cvtest::TempDir dir;
  cvsim::TestCertificates certs;
  ASSERT_FALSE(cvsim::makeTestCertificates(dir.path(), certs));
  std::shared_ptr<SSL_CTX> serverTls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverTls.get(), certs.certFile.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverTls.get(), certs.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
  asio::ssl::context clientTls(asio::ssl::context::tls_client);
  clientTls.load_verify_file(certs.caFile);

  // Both servers read the upgrade request and never answer it; the TLS one
  // first takes tlsDelay over its handshake.
  std::atomic<int> requests{0};
  auto readRequest = [&](auto readByte) {
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && readByte(c)) req += c;
    if (req.find("\r\n\r\n") != std::string::npos) requests++;
    while (readByte(c)) {
    }
  };
  cvtest::TcpServer plain([&](int fd) { readRequest([fd](char& c) { return cvtest::recvSome(fd, &c, 1) == 1; }); });
  const auto tlsDelay = 800ms;
  cvtest::TcpServer secure([&](int fd) {
    std::this_thread::sleep_for(tlsDelay);
    SSL* ssl = SSL_new(serverTls.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) readRequest([ssl](char& c) { return SSL_read(ssl, &c, 1) == 1; });
    SSL_free(ssl);
  });

  struct Case {
    std::string url;
    std::chrono::milliseconds limit;
    std::string hostPort;
  } cases[] = {
      {"ws://" + plain.addr() + "/ws/tunnels", 300ms, plain.addr()},
      {"wss://" + secure.addr() + "/ws/tunnels", 1400ms, secure.addr()},
  };
  for (const auto& c : cases) {
    requests = 0;
    WsClient::DialFailure failure;
    auto started = std::chrono::steady_clock::now();
    auto conn = run([&]() -> asio::awaitable<std::unique_ptr<WsClient>> {
      DialOptions options{.tls = &clientTls, .limit = c.limit};
      co_return co_await WsClient::dial(nullptr, c.url, HeaderList{}, std::move(options), failure);
    });
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(conn) << c.url;
    EXPECT_EQ(failure.err.sys(), asio::error::timed_out) << c.url << ": " << failure.err.text();
    EXPECT_EQ(failure.err.text(), "dial " + c.hostPort + ": i/o timeout");
    EXPECT_FALSE(failure.httpStatus);
    // Limits of their own for TLS and the upgrade would end the wss dial
    // only after tlsDelay + limit.
    EXPECT_GE(took, c.limit) << c.url;
    EXPECT_LT(took, c.limit + 700ms) << c.url;
    for (int i = 0; i < 200 && requests == 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(requests.load(), 1) << c.url << ": the upgrade request was sent";
  }
}

}  // namespace
}  // namespace cv
