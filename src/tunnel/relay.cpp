#include "tunnel/relay.h"

#include "base/heap.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "net/mempipe.h"
#include "net/netstream.h"
#include "net/wsclient.h"
#include "os/process.h"
#include "tunnel/diagnose.h"
#include "tunnel/runnerhook.h"
#include "tunnel/sqlbrowser.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <system_error>
#include <thread>

namespace cv {

using boost::system::error_code;

namespace {

constexpr size_t kReadBufferSize = 32768;
constexpr size_t kTlsRecord = 16384;  // the largest TLS record's payload
// How long a closing connection waits for its peer to end too.
constexpr auto kLingerLimit = std::chrono::seconds(10);

// The target side of a tunnel: a network connection or a pipe end.
class TargetSide {
 public:
  virtual ~TargetSide() = default;
  // Fills the buffers in order with what is there, waiting for the first
  // byte (see NetStream::readMany); returns how many got bytes, 0 with `ec`.
  virtual asio::awaitable<size_t> readMany(std::span<const asio::mutable_buffer> buffers, size_t* sizes,
                                           error_code& ec) = 0;
  // Returns how many bytes the target took, also when the write failed part
  // way. `buffers` is used up.
  virtual asio::awaitable<size_t> writeAll(std::span<asio::const_buffer> buffers, error_code& ec) = 0;
  // Ends the reads and writes in progress.
  virtual void cancel() = 0;
  virtual asio::awaitable<void> close() = 0;
};

class NetTarget final : public TargetSide {
 public:
  explicit NetTarget(std::unique_ptr<NetStream> s) : s_(std::move(s)) {}
  asio::awaitable<size_t> readMany(std::span<const asio::mutable_buffer> b, size_t* sizes, error_code& ec) override {
    co_return co_await s_->readMany(b, sizes, ec);
  }
  asio::awaitable<size_t> writeAll(std::span<asio::const_buffer> buffers, error_code& ec) override {
    co_return co_await s_->writeAll(buffers, ec);
  }
  void cancel() override { s_->cancel(); }
  asio::awaitable<void> close() override { co_await s_->lingeringClose(kLingerLimit); }

 private:
  std::unique_ptr<NetStream> s_;
};

class PipeTarget final : public TargetSide {
 public:
  explicit PipeTarget(std::shared_ptr<MemPipeEnd> p) : p_(std::move(p)) {}
  // A pipe end is read one buffer at a time.
  asio::awaitable<size_t> readMany(std::span<const asio::mutable_buffer> buffers, size_t* sizes,
                                   error_code& ec) override {
    auto [e, n] = co_await p_->async_read_some(buffers[0], asio::as_tuple(asio::use_awaitable));
    ec = e;
    sizes[0] = n;
    co_return ec ? 0 : 1;
  }
  asio::awaitable<size_t> writeAll(std::span<asio::const_buffer> buffers, error_code& ec) override {
    size_t written = 0;
    ec = {};
    for (auto& b : buffers) {
      while (b.size() > 0) {
        auto [e, n] = co_await p_->async_write_some(b, asio::as_tuple(asio::use_awaitable));
        written += n;
        if ((ec = e)) co_return written;
        b += n;
      }
    }
    co_return written;
  }
  void cancel() override { p_->close(); }
  asio::awaitable<void> close() override {
    p_->close();
    co_return;
  }

 private:
  std::shared_ptr<MemPipeEnd> p_;
};

struct Tunnel {
  std::unique_ptr<WsClient> ws;
  std::unique_ptr<TargetSide> target;
  bool useTls = false;
  std::string realHost;
  std::atomic<uint64_t> wsToTcpBytes{0};
  std::atomic<uint64_t> tcpToWsBytes{0};
  bool ended = false;

  // Called by each copy as it ends: the other one ends too. The connections
  // are closed afterwards, by closeTunnel().
  void endBoth() {
    if (ended) return;
    ended = true;
    target->cancel();
    ws->cancel();
  }
};

// Both ends close so that what was already written is still delivered:
// the target's last bytes reach the server even while server data is still
// arriving.
asio::awaitable<void> closeTunnel(Tunnel& t) {
  using namespace asio::experimental::awaitable_operators;
  co_await (t.target->close() && t.ws->lingeringClose(kLingerLimit));
}

std::string_view asText(const char* data, size_t n) { return {data, n}; }

// The most of one message gathered for the Host rewrite and the debug
// summaries; the rest of a longer message passes on as it arrives.
constexpr size_t kMaxGather = 65536;

// The first message to a TLS target, with its Host line rewritten. "in"
// counts the server's bytes that went out, not the rewritten ones.
asio::awaitable<bool> writeRewritten(Tunnel& t, const std::string& message) {
  const std::string rewritten = rewriteHostHeader(message, t.realHost);
  asio::const_buffer piece = asio::buffer(rewritten);
  error_code ec;
  const size_t written = co_await t.target->writeAll(std::span(&piece, 1), ec);
  t.wsToTcpBytes += serverBytesWritten(message, rewritten, written);
  if (ec) debugLog("TCP write error: {}", codeText(ec));
  co_return !ec;
}

asio::awaitable<void> copyServerToTarget(Tunnel& t) {
  // Whole messages that arrived with the first are written with it, in one
  // system call, up to this many. Room for them is made when it is first
  // needed: the frames of the many tunnels that never need it stay small.
  constexpr size_t kMaxPieces = 16;
  std::unique_ptr<asio::const_buffer[]> manyPieces;
  std::string message;
  bool firstMessage = true;
  bool messageDone = true;  // between messages
  for (;;) {
    asio::const_buffer onePiece;
    asio::const_buffer* pieces = &onePiece;
    size_t count = 0;
    // The Host rewrite and the debug summaries work on whole messages (up to
    // kMaxGather bytes of each); plain relaying streams each message through
    // as its bytes arrive, straight from the connection's buffer.
    if (messageDone && ((firstMessage && t.useTls) || debugMode.load(std::memory_order_relaxed))) {
      message.clear();
      Error err;
      do {
        std::string_view piece;
        if ((err = co_await t.ws->readSome(piece, messageDone))) break;
        message += piece;
      } while (!messageDone && message.size() < kMaxGather);
      if (err) {
        debugLog("WS read error: {}", err.text());
        break;
      }
      if (!message.empty()) debugLog("WS->TCP {} bytes: {}", message.size(), decodeSMBHeader(message));
      if (firstMessage && t.useTls) {
        firstMessage = false;
        if (!co_await writeRewritten(t, message)) break;
        continue;
      }
      pieces[count++] = asio::buffer(message);
    } else {
      std::string_view data;
      if (auto err = co_await t.ws->readSome(data, messageDone)) {
        debugLog("WS read error: {}", err.text());
        break;
      }
      pieces[count++] = asio::buffer(data.data(), data.size());
      if (messageDone && t.ws->takeBuffered(data)) {
        if (!manyPieces) manyPieces = std::make_unique<asio::const_buffer[]>(kMaxPieces);
        pieces = manyPieces.get();
        pieces[0] = onePiece;
        do {
          pieces[count++] = asio::buffer(data.data(), data.size());
        } while (count < kMaxPieces && t.ws->takeBuffered(data));
      }
    }
    // "in" counts what the target was given: a write that the tunnel's end
    // cut short counts only the part that went out.
    error_code ec;
    t.wsToTcpBytes += co_await t.target->writeAll(std::span<asio::const_buffer>(pieces, count), ec);
    if (ec) {
      debugLog("TCP write error: {}", codeText(ec));
      break;
    }
  }
  t.endBoth();
}

// A bulk transfer's reads from the target: kBatch slots (the first one is
// the tunnel's own), their sizes and the messages they make. Made for a
// tunnel once a read has filled its slot; the others never hold it.
struct BulkReads {
  static constexpr size_t kBatch = 16;
  static constexpr size_t kSlot = WsClient::kHeaderRoom + kReadBufferSize;
  BulkReads(asio::mutable_buffer first, size_t readSize)
      : memory(std::make_unique_for_overwrite<char[]>((kBatch - 1) * kSlot)) {
    slots[0] = first;
    for (size_t i = 1; i < kBatch; i++) {
      slots[i] = asio::buffer(memory.get() + (i - 1) * kSlot + WsClient::kHeaderRoom, readSize);
    }
  }
  std::unique_ptr<char[]> memory;
  asio::mutable_buffer slots[kBatch];
  size_t sizes[kBatch];
  WsClient::Payload batch[kBatch];
};
static_assert(BulkReads::kBatch <= WsClient::kMaxBatch);

asio::awaitable<void> copyTargetToServer(Tunnel& t) {
  // Each read goes out as it lies, masked in place behind room for its frame
  // header. Once a read has filled its buffer, the transfer is a bulk one:
  // from then on what is there, up to kBatch buffers, is read with one
  // system call, as back-to-back reads would, and sent with one write, one
  // message per buffer.
  // Over TLS each message is encrypted on its own, in records of at most
  // 16 KiB: a full read and its 8-byte header would end in a record of
  // 8 bytes. Reads of 32760 bytes make every full message two full records.
  const size_t readSize = t.ws->overTls() ? 2 * kTlsRecord - wsframe::clientHeaderSize(2 * kTlsRecord) : kReadBufferSize;
  auto first = std::make_unique_for_overwrite<char[]>(BulkReads::kSlot);
  asio::mutable_buffer firstSlot = asio::buffer(first.get() + WsClient::kHeaderRoom, readSize);
  size_t firstSize = 0;
  WsClient::Payload firstPayload;
  std::unique_ptr<BulkReads> bulk;
  for (;;) {
    std::span<const asio::mutable_buffer> slots = bulk ? std::span(bulk->slots) : std::span(&firstSlot, 1);
    size_t* sizes = bulk ? bulk->sizes : &firstSize;
    WsClient::Payload* batch = bulk ? bulk->batch : &firstPayload;
    error_code ec;
    const size_t count = co_await t.target->readMany(slots, sizes, ec);
    if (ec) {
      if (ec != asio::error::eof) debugLog("TCP read error: {}", codeText(ec));
      break;
    }
    for (size_t i = 0; i < count; i++) {
      batch[i] = {static_cast<char*>(slots[i].data()), sizes[i]};
      t.tcpToWsBytes += batch[i].size;
      if (batch[i].size > 0 && debugMode.load(std::memory_order_relaxed)) {
        debugLog("TCP->WS {} bytes: {}", batch[i].size, decodeSMBHeader(asText(batch[i].data, batch[i].size)));
      }
    }
    if (auto err = co_await t.ws->writeBinaryInPlace(std::span<const WsClient::Payload>(batch, count))) {
      debugLog("WS write error: {}", err.text());
      break;
    }
    if (!bulk && firstSize == readSize) bulk = std::make_unique<BulkReads>(firstSlot, readSize);
  }
  t.endBoth();
}

asio::awaitable<void> sendDataError(WsClient& ws, const std::string& text) {
  co_await ws.writeText(dataErrorMessage(text));  // a failed write changes nothing
  ws.closeNow();
}

// Tunnels open at once: each holds two descriptors, its data connection and
// its target. Past them, up to kMaxRefusals requests at once are refused on
// a data connection of their own; the rest are dropped. What the open-file
// limit leaves beyond that stays for the rest of the program: the control
// connection, the setup server's 32 connections, the status socket, script
// runs, target checks, log files and the I/O threads.
// 16,384 is well above the 9,000 tunnels that the benchmark holds at once;
// at about 21 KiB a tunnel, the cap is some 350 MiB.
constexpr int kMaxTunnels = 16384;
constexpr int kMaxRefusals = 64;
constexpr long kReservedDescriptors = 256;

int maxTunnels() {
  static const int bound = [] {
    const long limit = openFileLimit();
    if (limit < 0) return kMaxTunnels;
    return static_cast<int>(std::clamp<long>((limit - kReservedDescriptors - kMaxRefusals) / 2, 1, kMaxTunnels));
  }();
  return bound;
}

std::string connectFailureText(const ControlMessage& msg, std::string_view addr, std::string_view why) {
  return fmt::format("Tunnel agent failed to connect to target {} ({}, tls={}): {}", quote(msg.Target), addr,
                     boolText(msg.UseTls), why);
}

// GCC 12 inlines the coroutine frame's recycling allocator into this
// function and then reports its matching delete as mismatched: a false report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> relay(ControlMessage msg, Config cfg, bool admitted) {
  auto it = cfg.Targets.find(msg.Target);
  if (it == cfg.Targets.end()) {
    logf("Unknown target: {} (available targets: {})", escapeControls(cutText(msg.Target, kQuotedNameBytes)),
         listText(sortedKeys(cfg.Targets)));
    co_return;
  }
  const std::string targetAddr = it->second;
  const std::string displayAddr = extractHostPort(targetAddr);
  // The program's own runner serves only a "runner" that this run's table
  // gives to it: another run in this process may have started the runner
  // for a configuration of its own.
  memListener* listener =
      msg.Target == "runner" && targetAddr == kInProcessRunnerAddress ? inProcessListener() : nullptr;
  logf("Tunnel request: {} -> {}", msg.Target, displayAddr);

  HeaderList headers{{"X-Tunnel-ID", cfg.TunnelID},
                     {"X-Request-ID", msg.RequestID},
                     {"Authorization", "Bearer " + cfg.APIKey}};
  WsClient::DialFailure failure;
  std::unique_ptr<WsClient> ws =
      co_await WsClient::dial(nullptr, cfg.ServerURL, headers, std::chrono::seconds(30), failure);
  if (!ws) {
    std::string why = co_await explainServerError(cfg.ServerURL, failure.err, failure.httpStatus);
    logf("Data channel failed for target {} ({}): {}", msg.Target, displayAddr, why);
    co_return;
  }
  if (!admitted) {
    std::string text = connectFailureText(msg, displayAddr,
                                          fmt::format("The gateway already has {} tunnels open, the most it keeps "
                                                      "at once. New tunnels are refused until some of them close.",
                                                      maxTunnels()));
    logLine(text);
    co_await sendDataError(*ws, text);
    co_return;
  }

  Tunnel t;
  t.ws = std::move(ws);
  t.useTls = msg.UseTls;
  std::string tcpAddr;
  if (listener) {
    auto executor = co_await asio::this_coro::executor;
    auto [mine, theirs] = makeMemPipe(executor, nextExecutor());
    if (!co_await listener->push(theirs)) {
      mine->close();
      theirs->close();
      logLine("script runner is not accepting connections");
      co_await sendDataError(*t.ws, "script runner is not accepting connections");
      co_return;
    }
    t.target = std::make_unique<PipeTarget>(mine);
    tcpAddr = displayAddr;
  } else {
    std::string instance;
    if (auto err = co_await targetDialAddress(nullptr, targetAddr, tcpAddr, instance)) {
      std::string text = fmt::format("Tunnel agent could not find the port of target {} ({}): {}", quote(msg.Target),
                                     targetAddr, err.text());
      logLine(text);
      co_await sendDataError(*t.ws, text);
      co_return;
    }
    std::unique_ptr<NetStream> stream;
    if (auto err = co_await dialTarget(nullptr, tcpAddr, msg.UseTls, stream)) {
      std::string text = connectFailureText(msg, tcpAddr, explainNetworkError(tcpAddr, err, false));
      logLine(text);
      co_await sendDataError(*t.ws, text);
      co_return;
    }
    t.target = std::make_unique<NetTarget>(std::move(stream));
  }

  if (listener) {
    logf("Runner request served in-process: {}", msg.Target);
  } else {
    logf("Tunnel established: {} (tls={})", tcpAddr, boolText(msg.UseTls));
  }
  t.realHost = hostHeaderFromAddr(tcpAddr);
  using namespace asio::experimental::awaitable_operators;
  co_await (copyServerToTarget(t) && copyTargetToServer(t));
  logf("Tunnel closed: {} (in: {} bytes, out: {} bytes)", tcpAddr, t.wsToTcpBytes.load(), t.tcpToWsBytes.load());
  co_await closeTunnel(t);
}
#pragma GCC diagnostic pop

std::atomic<int> tunnelsInFlight{0};
std::atomic<int> tunnelsOpen{0};       // requests that may connect their target
std::atomic<int> refusalsInFlight{0};  // requests being refused
std::atomic<bool> trimPending{false};

// After a burst of tunnels the allocator keeps their freed buffers. A moment
// after the last one has ended (its sockets and frames are gone by then),
// the memory goes back to the system.
// At most one trim a second, however often the count touches zero.
void tunnelEnded() {
  if (tunnelsInFlight.fetch_sub(1) != 1 || trimPending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(nextExecutor(), std::chrono::seconds(1));
  timer->async_wait([timer](const error_code&) {
    trimPending = false;
    // Trimming a large heap takes milliseconds: not on an I/O thread.
    if (tunnelsInFlight.load() != 0) return;
    try {
      std::thread([] { returnFreeMemory(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the memory goes back another time.
    }
  });
}

}  // namespace

void handleTunnelRequest(ControlMessage msg, Config cfg) {
  const bool admitted = tunnelsOpen.fetch_add(1) < maxTunnels();
  if (!admitted) {
    tunnelsOpen--;
    if (refusalsInFlight.fetch_add(1) >= kMaxRefusals) {
      refusalsInFlight--;
      logf("Tunnel request dropped: the gateway already has {} tunnels open and {} refusals under way, the most it "
           "keeps at once.",
           maxTunnels(), kMaxRefusals);
      return;
    }
  }
  std::atomic<int>* held = admitted ? &tunnelsOpen : &refusalsInFlight;
  std::string target = msg.Target;
  tunnelsInFlight++;
  spawnLogged(nextExecutor(), relay(std::move(msg), std::move(cfg), admitted), "Tunnel request for target " + target,
              [held] {
                (*held)--;
                tunnelEnded();
              });
}

std::string hostHeaderFromAddr(std::string_view addr) {
  HostPort hp;
  if (splitHostPort(addr, hp)) return std::string(addr);
  if (hp.port == "80" || hp.port == "443") {
    return hp.host.find(':') == std::string::npos ? hp.host : "[" + hp.host + "]";
  }
  return joinHostPort(hp.host, hp.port);
}

std::string rewriteHostHeader(std::string_view data, std::string_view realHost) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::string(data);
  std::string_view head = data.substr(0, end);
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    if (toLower(head.substr(pos, std::min<size_t>(5, eol - pos))) == "host:") {
      std::string out(data.substr(0, pos));
      out += "Host: ";
      out += realHost;
      out += data.substr(eol);
      return out;
    }
    pos = eol + 2;
  }
  return std::string(data);
}

size_t serverBytesWritten(std::string_view server, std::string_view rewritten, size_t written) {
  if (written >= rewritten.size()) return server.size();
  const size_t shorter = std::min(server.size(), rewritten.size());
  size_t head = 0;
  while (head < shorter && server[head] == rewritten[head]) head++;
  if (written <= head) return written;
  size_t tail = 0;
  while (head + tail < shorter && server[server.size() - 1 - tail] == rewritten[rewritten.size() - 1 - tail]) tail++;
  const size_t stretchEnd = rewritten.size() - tail;
  return written < stretchEnd ? head : server.size() - tail + (written - stretchEnd);
}

std::string decodeSMBHeader(std::string_view d) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() < 4) return "too short for SMB";
  if (byte(0) == 0xFF && d.substr(1, 3) == "SMB") {
    if (d.size() < 5) return "SMB1";
    switch (byte(4)) {
      case 0x72: return "SMB1 command=NEGOTIATE";
      case 0x73: return "SMB1 command=SESSION_SETUP";
      case 0x75: return "SMB1 command=TREE_CONNECT";
      default: return fmt::format("SMB1 command=0x{:02x}", byte(4));
    }
  }
  if (byte(0) == 0xFE && d.substr(1, 3) == "SMB") {
    if (d.size() < 16) return "SMB2/3";
    unsigned cmd = byte(12) | (byte(13) << 8);
    static const std::map<unsigned, const char*> names = {
        {0, "NEGOTIATE"}, {1, "SESSION_SETUP"}, {2, "LOGOFF"}, {3, "TREE_CONNECT"}, {4, "TREE_DISCONNECT"},
        {5, "CREATE"},    {6, "CLOSE"},         {8, "READ"},   {9, "WRITE"},        {14, "QUERY_DIRECTORY"}};
    if (auto n = names.find(cmd); n != names.end()) return fmt::format("SMB2/3 command={}", n->second);
    return fmt::format("SMB2/3 command=0x{:04x}", cmd);
  }
  if (byte(0) != 0) return "unknown protocol";
  unsigned len = (byte(1) << 16) | (byte(2) << 8) | byte(3);
  std::string out = fmt::format("NetBIOS session (payload len={})", len);
  if (d.size() > 4) {
    std::string inner = decodeSMBHeader(d.substr(4));
    if (inner != "unknown protocol") out += " -> " + inner;
  }
  return out;
}

std::string dataErrorMessage(std::string_view text) {
  json::object o;
  o["error"] = text;
  o["type"] = "error";
  return toJson(o) + "\n";
}

}  // namespace cv
