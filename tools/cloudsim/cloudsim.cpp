#include "cloudsim.h"

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace cvsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Request = http::request<http::string_body>;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes awaited operations return their error code as a tuple element instead of throwing, which
// is why the loops below test `ec` and need no try blocks.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr const char* kPing = "{\"type\":\"ping\"}\n";
constexpr const char* kPong = "{\"type\":\"pong\"}\n";
constexpr size_t kRelayChunk = 32768;
constexpr auto kDataConnectionWait = std::chrono::seconds(30);

// Suspends on a timer that does not expire in practice. The awaiting coroutine's frame stays
// alive, and with it the connection it holds, until the io_context is destroyed.
awaitable<void> parkForever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(tok);
}

// Returns an empty string for text that is not a JSON object or has no readable type. A non-empty
// result therefore means `v` holds an object, which callers rely on when they call v.as_object().
std::string typeOf(const std::string& text, json::value& v) {
  std::string type;
  if (!cv::parseFirstJson(text, v) && v.is_object()) cv::JsonReader(v.as_object()).get("type", type);
  return type;
}

}  // namespace

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (cv::equalFold(k, name)) return v;
  return {};
}

// A status other than 101 makes session() send a plain HTTP response in place of the upgrade.
// `httpVersion` uses Beast's numbering, where 11 is HTTP/1.1.
Attempt Attempt::reject(int status, std::string body, int httpVersion) {
  Attempt a;
  a.status = status;
  a.body = std::move(body);
  a.httpVersion = httpVersion;
  return a;
}

// The request is read, but the socket then stays open with no reply, so the client has to rely on
// its own timeout.
Attempt Attempt::noAnswer() {
  Attempt a;
  a.answer = false;
  return a;
}

// Leaves `status` at its default. `closeCode` matters only when `then` is close; applyThen()
// ignores it for the other choices.
Attempt Attempt::acceptThen(Then then, int closeCode) {
  Attempt a;
  a.then = then;
  a.closeCode = closeCode;
  return a;
}

// ---------------------------------------------------------------------------
// One accepted connection. Everything except the State is touched only on the
// simulator's thread.

class Conn;

// The part of a connection that callers on other threads may touch. It can outlive the Conn, so
// queued messages and the close code stay readable after the connection is gone. `headers` and
// `remotePort` are filled in before the state is published and are read without the lock; `inbox`,
// `ended` and `closeCode` need `mu`.
struct Peer::State {
  std::mutex mu;
  std::condition_variable cv;
  Headers headers;
  std::deque<Message> inbox;
  bool ended = false;
  int closeCode = -1;
  int remotePort = 0;
  std::weak_ptr<Conn> conn;
  std::atomic<bool> readHeld{false};
};

namespace {

// The header of an unmasked frame of `announced` bytes whose first byte
// (FIN and opcode) is `first`.
std::string frameHeader(char first, uint64_t announced) {
  std::string out{first};
  if (announced < 126) {
    out += static_cast<char>(announced);
  } else if (announced <= 0xFFFF) {
    out += {'\x7E', static_cast<char>(announced >> 8), static_cast<char>(announced & 0xFF)};
  } else {
    out += '\x7F';
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((announced >> shift) & 0xFF);
  }
  return out;
}

// The header of a binary frame of `announced` bytes and the first bytes of
// its payload.
std::string partialFrame(uint64_t announced, std::string_view sent) {
  return frameHeader('\x82', announced) + std::string(sent);
}

}  // namespace

struct Out {
  enum Kind { text, binary, ping, close, cut, cutMidFrame, endless, endlessFragments } kind;
  std::string data;
  int code = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual awaitable<error_code> tlsHandshake() = 0;
  virtual awaitable<error_code> readRequest(beast::flat_buffer& buf, Request& req) = 0;
  virtual awaitable<error_code> writeResponse(http::response<http::string_body>& res) = 0;
  virtual awaitable<error_code> acceptUpgrade(const Request& req) = 0;
  // Reads one whole message into `out` (replacing its content).
  virtual awaitable<error_code> read(std::string& out, bool& binary) = 0;
  virtual awaitable<error_code> write(bool binary, asio::const_buffer data) = 0;
  virtual awaitable<error_code> pingFrame() = 0;
  virtual awaitable<error_code> closeFrame(int code, const std::string& why) = 0;
  virtual awaitable<error_code> writeRaw(asio::const_buffer data) = 0;
  virtual void cancelIo() = 0;
  virtual void shutdown() = 0;  // closes the socket, no close frame
  virtual int receivedCloseCode() = 0;
  // Set once our closing handshake has completed. finish() then reports the received close code
  // even if the pending read failed with some other error.
  bool closeAnswered = false;
  virtual void onPingFrame(std::function<void()> f) = 0;

  // Stops reading and writing; the connection stays open.
  void goSilent() {
    if (silent || ended) return;
    // Set before the cancel, so that when the aborted read resumes, readLoop() sees `silent` and
    // parks instead of treating the error as the end of the connection.
    silent = true;
    cancelIo();
  }

  // Queues a write; writes run one after the other in queue order.
  void push(Out o) {
    if (ended || silent) return;
    outbox_.push_back(std::move(o));
    // A running drain() will reach the new entry by itself. Starting a second one would put two
    // writes on the stream at once, which Beast does not allow.
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(executor(), drain(shared_from_this()), asio::detached);
  }

  std::shared_ptr<Peer::State> state;
  bool control = false;
  bool registered = false;
  bool silent = false;
  bool ended = false;
  bool rawWriting = false;  // an endless message is being written; nothing reads
  bool rawDone = false;     // and it has ended with the connection
  // Meaningful for control connections only; data connections get no record.
  size_t record = 0;       // index in the control records
  Attempt attempt;
  std::string tunnelId;    // control: from "register", else the header
  std::string requestId;   // data
  int remotePort = 0;      // the gateway's end

 private:
  static awaitable<void> drain(std::shared_ptr<Conn> self) {
    auto& q = self->outbox_;
    while (!q.empty() && !self->silent) {
      Out o = std::move(q.front());
      q.pop_front();
      error_code ec;
      switch (o.kind) {
        case Out::text:
        case Out::binary:
          ec = co_await self->write(o.kind == Out::binary, asio::buffer(o.data));
          break;
        case Out::ping:
          ec = co_await self->pingFrame();
          break;
        case Out::close:
          ec = co_await self->closeFrame(o.code, o.data);
          if (!ec) self->closeAnswered = true;  // the peer answered our close frame
          break;
        case Out::endless:
        case Out::endlessFragments:
          // The reader stops first: on the gateway's close frame the
          // WebSocket stream would write its answer while the raw writes
          // are under way, two writes at once on one stream.
          self->rawWriting = true;
          self->cancelIo();
          ec = co_await self->writeEndless(o.kind == Out::endlessFragments);
          // The message ends only with the connection.
          self->shutdown();
          self->rawDone = true;
          break;
        case Out::cutMidFrame:
          co_await self->writeRaw(asio::buffer(o.data));  // the start of a frame
          [[fallthrough]];
        case Out::cut:
          self->shutdown();
          ec = asio::error::shut_down;
          break;
      }
      if (ec) q.clear();
    }
    self->writing_ = false;
  }

  // The start of a text message, then its payload (in one frame of 2^40
  // bytes, or in continuation frames) until a write fails.
  awaitable<error_code> writeEndless(bool fragmented) {
    constexpr size_t kFrame = 16384;
    const std::string payload(kFrame, 'e');
    std::string block = fragmented ? frameHeader('\x01', kFrame) + payload : frameHeader('\x81', uint64_t{1} << 40);
    if (auto ec = co_await writeRaw(asio::buffer(block))) co_return ec;
    block.clear();
    for (int i = 0; i < 4; i++) block += fragmented ? frameHeader('\x00', kFrame) + payload : payload;
    for (;;) {
      if (ended || silent) co_return asio::error::operation_aborted;
      if (auto ec = co_await writeRaw(asio::buffer(block))) co_return ec;
    }
  }

  std::deque<Out> outbox_;
  bool writing_ = false;
};

// `Next` is the layer under the WebSocket: a TCP stream, or a TLS stream over one. The HTTP
// request and any refusal go over next_layer(), and the WebSocket framing starts with
// acceptUpgrade().
template <class Next>
class WsConn final : public Conn {
 public:
  template <class... Args>
  explicit WsConn(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(0);  // the gateway sends what it sends; no limit here
    ws_.auto_fragment(false);  // one frame per message
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "corvellan-cloudsim"); }));
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  awaitable<error_code> tlsHandshake() override {
    // Has to be decided at compile time, since a tcp_stream has no async_handshake() and the other
    // branch would not compile for it.
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      co_return error_code{};
    } else {
      auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, tok);
      co_return ec;
    }
  }

  awaitable<error_code> readRequest(beast::flat_buffer& buf, Request& req) override {
    // The parser's limits bound the request: more than 16 KiB of header or 64 KiB of body gives an
    // error, and session() then drops the connection without an answer.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(ws_.next_layer(), buf, parser, tok);
    if (!ec) req = parser.release();
    co_return ec;
  }

  awaitable<error_code> writeResponse(http::response<http::string_body>& res) override {
    auto [ec, n] = co_await http::async_write(ws_.next_layer(), res, tok);
    co_return ec;
  }

  awaitable<error_code> acceptUpgrade(const Request& req) override {
    auto [ec] = co_await ws_.async_accept(req, tok);
    co_return ec;
  }

  awaitable<error_code> read(std::string& out, bool& binary) override {
    // The dynamic buffer appends to the string, so without this the previous message would remain
    // in front of the new one.
    out.clear();
    auto buf = asio::dynamic_buffer(out);
    auto [ec, n] = co_await ws_.async_read(buf, tok);
    binary = ws_.got_binary();
    co_return ec;
  }

  awaitable<error_code> write(bool binary, asio::const_buffer data) override {
    // A stream-wide setting that applies to the next message, so it is set before each write. This
    // works because writes on one connection do not overlap.
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(data, tok);
    co_return ec;
  }

  awaitable<error_code> pingFrame() override {
    auto [ec] = co_await ws_.async_ping({}, tok);
    co_return ec;
  }

  awaitable<error_code> closeFrame(int code, const std::string& why) override {
    websocket::close_reason reason;
    // Code 0 sends a close frame without a status. The reason is left out as well, since the
    // protocol permits a reason only after a code.
    if (code != 0) reason.code = static_cast<std::uint16_t>(code);
    if (code != 0) reason.reason = why;
    auto [ec] = co_await ws_.async_close(reason, tok);
    co_return ec;
  }

  awaitable<error_code> writeRaw(asio::const_buffer data) override {
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), data, tok);
    co_return ec;
  }

  void cancelIo() override { beast::get_lowest_layer(ws_).cancel(); }

  // Errors are ignored on purpose: the peer may already be gone, and a second call, as when both
  // relay pumps end, merely fails into `ec`.
  void shutdown() override {
    error_code ec;
    auto& s = beast::get_lowest_layer(ws_).socket();
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  int receivedCloseCode() override {
    int code = ws_.reason().code;
    // 1005 is the protocol's reserved value for a close frame that carried no status code.
    return code == 0 ? 1005 : code;
  }

  void onPingFrame(std::function<void()> f) override {
    // Beast runs this callback, and answers the ping itself, while a read is in progress. A
    // connection whose reading is held therefore neither counts nor answers ping frames.
    ws_.control_callback([f = std::move(f)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) f();
    });
  }

 private:
  websocket::stream<Next> ws_;
};

using PlainConn = WsConn<beast::tcp_stream>;
using TlsConn = WsConn<beast::ssl_stream<beast::tcp_stream>>;

// ---------------------------------------------------------------------------
// Peer handle

namespace {

// Runs `f` on the simulator thread, in the order of the calls from one caller. If the connection
// is already gone, `f` is dropped silently; otherwise the captured pointer keeps the Conn alive
// until `f` has run.
void post(const std::shared_ptr<Peer::State>& s, std::function<void(Conn&)> f) {
  if (!s) return;
  if (auto c = s->conn.lock()) asio::post(c->executor(), [c, f = std::move(f)] { f(*c); });
}

void pushOut(const std::shared_ptr<Peer::State>& s, Out o) {
  post(s, [o = std::move(o)](Conn& c) mutable { c.push(std::move(o)); });
}

// Notifies after releasing the lock, so that a woken reader does not run straight into a mutex
// that is still held.
void deliver(Peer::State& s, Message m) {
  {
    std::lock_guard l(s.mu);
    s.inbox.push_back(std::move(m));
  }
  s.cv.notify_all();
}

}  // namespace

const Headers& Peer::headers() const {
  // An empty handle needs something with a lasting address, because the function returns a
  // reference.
  static const Headers none;
  return s_ ? s_->headers : none;
}

void Peer::sendText(std::string text) { pushOut(s_, {Out::text, std::move(text)}); }
void Peer::sendBinary(std::string bytes) { pushOut(s_, {Out::binary, std::move(bytes)}); }
void Peer::sendPingFrame() { pushOut(s_, {Out::ping, {}}); }
void Peer::close(int code, std::string reason) { pushOut(s_, {Out::close, std::move(reason), code}); }
void Peer::cut() {
  post(s_, [](Conn& c) {
    if (!c.silent) return c.push({Out::cut, {}});
    c.shutdown();  // a silent connection has no writer left to do it
  });
}
void Peer::cutMidFrame(uint64_t announced, std::string sent) {
  pushOut(s_, {Out::cutMidFrame, partialFrame(announced, sent)});
}
void Peer::sendEndlessText(bool fragmented) {
  pushOut(s_, {fragmented ? Out::endlessFragments : Out::endless, {}});
}
void Peer::goSilent() {
  post(s_, [](Conn& c) { c.goSilent(); });
}
void Peer::holdReading(bool hold) {
  if (s_) s_->readHeld = hold;
}

std::optional<Message> Peer::read(Millis timeout) {
  if (!s_) return std::nullopt;
  std::unique_lock l(s_->mu);
  // The end of the connection wakes the wait too, but the inbox is looked at first: messages
  // received before the end are still handed out, and nullopt comes once none are left.
  s_->cv.wait_for(l, timeout, [&] { return !s_->inbox.empty() || s_->ended; });
  if (s_->inbox.empty()) return std::nullopt;
  Message m = std::move(s_->inbox.front());
  s_->inbox.pop_front();
  return m;
}

// One deadline covers the whole call, not each message. Messages are taken whole, so the result
// may exceed `n`: with n = 5 and two messages of 4 bytes it holds 8. On a timeout or the end it
// returns what it has.
std::string Peer::readBytes(size_t n, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // A wait of zero still returns a message that is already queued, so data that has arrived is
    // collected even after the deadline.
    auto m = read(std::max(left, Millis(0)));
    if (!m) break;
    out += m->data;
  }
  return out;
}

// A zero timeout makes this a plain test of whether the connection has ended. An empty handle
// gives false, so callers need to check for that separately.
bool Peer::waitEnded(Millis timeout) {
  if (!s_) return false;
  std::unique_lock l(s_->mu);
  return s_->cv.wait_for(l, timeout, [&] { return s_->ended; });
}

int Peer::remotePort() const { return s_ ? s_->remotePort : 0; }

// Gives -1 while the connection is open, and also after an end without a close frame from the
// peer, such as a cut.
int Peer::closeCode() const {
  if (!s_) return -1;
  std::lock_guard l(s_->mu);
  return s_->closeCode;
}

// ---------------------------------------------------------------------------
// The simulator

struct CloudSim::Impl {
  Options opt;
  // Created anew by each start(), since stop() destroys it. It must outlive the sockets, timers
  // and acceptors built on it.
  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::ssl::context> tls;
  std::shared_ptr<tcp::acceptor> acceptor;
  bool secure = false;
  std::string host;  // for url(): the listen host, 127.0.0.1 for "any address"
  std::thread thread;
  int port = 0;

  // Shared with callers, under mu.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<ControlRecord> records;
  std::vector<std::string> registrations;
  // Scripted answers, used up in order by controlUsed and dataUsed. Control and data requests
  // advance separately, so one kind does not use up the other's script.
  std::vector<Attempt> controlAttempts, dataAttempts;
  size_t controlUsed = 0, dataUsed = 0;
  std::map<std::string, std::shared_ptr<Peer::State>> dataPeers;
  std::map<std::string, int> exposed;
  // Weak, so that looking up the newest connection does not keep a finished one open.
  // latestControl is set after the upgrade, latestRegistered after the first "register".
  std::weak_ptr<Conn> latestControl, latestRegistered;
  uint64_t lastRequest = 0;

  // Simulator thread only.
  struct PendingRelay {
    explicit PendingRelay(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::shared_ptr<Conn> conn;
  };
  std::map<std::string, std::shared_ptr<PendingRelay>> pendingRelays;
  std::map<std::string, std::shared_ptr<tcp::acceptor>> listeners;
  int nextExposeOffset = 0;

  // The callback runs on the simulator thread, and for the "listening" line on the thread that
  // called start(), so it has to cope with both.
  void log(const std::string& line) {
    if (opt.log) opt.log(line);
  }

  template <class F>
  void update(F f) {
    {
      std::lock_guard l(mu);
      f();
    }
    cv.notify_all();
  }

  // Tests the flag in State, not Conn::ended, because openTunnel() calls this from other threads
  // and Conn::ended belongs to the simulator thread.
  std::shared_ptr<Conn> liveControl(const std::weak_ptr<Conn>& w) const {
    auto c = w.lock();
    if (!c) return nullptr;
    std::lock_guard l(c->state->mu);
    return c->state->ended ? nullptr : c;
  }

  // --- accepting -----------------------------------------------------------

  // Accepts until the acceptor is closed; each socket goes to `onSocket`.
  awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> a, std::function<void(tcp::socket)> onSocket) {
    for (;;) {
      auto [ec, sock] = co_await a->async_accept(tok);
      // Closing the acceptor completes the pending accept with an error. This check comes first,
      // so that a closed acceptor ends the loop instead of being retried.
      if (!a->is_open()) co_return;
      if (ec) {  // for example out of descriptors: try again shortly
        asio::steady_timer t(*ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(tok);
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      onSocket(std::move(sock));
    }
  }

  void onServerSocket(tcp::socket sock) {
    error_code ec;
    // If the peer has already disconnected, the lookup fails and the port is 0; the session itself
    // then finds the broken socket.
    int remotePort = sock.remote_endpoint(ec).port();
    std::shared_ptr<Conn> c;
    if (tls)
      c = std::make_shared<TlsConn>(std::move(sock), *tls);
    else
      c = std::make_shared<PlainConn>(std::move(sock));
    c->remotePort = remotePort;
    asio::co_spawn(*ioc, session(std::move(c)), asio::detached);
  }

  // Each call uses up one scripted entry. With two entries the third request gets a default
  // Attempt, as does the first when no script is set.
  Attempt nextAttempt(bool data) {
    std::lock_guard l(mu);
    auto& list = data ? dataAttempts : controlAttempts;
    size_t i = (data ? dataUsed : controlUsed)++;
    return i < list.size() ? list[i] : Attempt{};
  }

  // The answer to an upgrade request: refusals of our own first, then the
  // configured behaviour.
  Attempt screen(const Request& req, bool data) {
    auto target = std::string_view(req.target());
    if (!websocket::is_upgrade(req))
      return Attempt::reject(400, "This address accepts only WebSocket connections.\n");
    if (target.substr(0, target.find('?')) != "/ws/tunnels")
      return Attempt::reject(404, "404 page not found\n");
    if (req[http::field::authorization] != "Bearer " + opt.apiKey)
      return Attempt::reject(401, "invalid API key\n");
    return nextAttempt(data);
  }

  awaitable<void> session(std::shared_ptr<Conn> c) {
    // A failed handshake or an unreadable request ends the session before anything is recorded;
    // the last reference to the Conn goes with this frame and closes the socket.
    if (co_await c->tlsHandshake()) co_return;
    beast::flat_buffer buf;
    Request req;
    if (co_await c->readRequest(buf, req)) co_return;

    Headers headers;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // The mere presence of the header decides, even with an empty value, and does so before
    // screening, so refused data requests do not show up among the control records.
    bool data = req.find("X-Request-ID") != req.end();
    Attempt a = screen(req, data);
    if (!data) {
      update([&] {
        ControlRecord r;
        r.at = Clock::now();
        r.headers = headers;
        // 0 marks a request that got no answer. Refused attempts are recorded too, with the status
        // sent.
        r.status = a.answer ? a.status : 0;
        c->record = records.size();
        records.push_back(std::move(r));
      });
    }
    if (!a.answer) {
      co_await parkForever();
      co_return;
    }
    if (a.status != 101) {
      http::response<http::string_body> res;
      res.version(a.httpVersion);
      res.result(static_cast<unsigned>(a.status));
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(false);
      // An empty body is filled from the status: 503 gives "503 Service Unavailable" and a
      // newline.
      res.body() = a.body.empty()
                       ? fmt::format("{} {}\n", a.status, std::string_view(http::obsolete_reason(res.result())))
                       : a.body;
      // Sets Content-Length from the body, so it has to come after the body is assigned.
      res.prepare_payload();
      log(fmt::format("{} connection refused with HTTP {}", data ? "data" : "control", a.status));
      co_await c->writeResponse(res);
      c->shutdown();
      co_return;
    }
    if (co_await c->acceptUpgrade(req)) {
      if (!data) update([&] { records[c->record].ended = true; });
      co_return;
    }

    // From here on callers can hold the connection. The state is filled in completely before
    // serveControl() or serveData() publishes it.
    c->state = std::make_shared<Peer::State>();
    c->state->headers = std::move(headers);
    c->state->remotePort = c->remotePort;
    c->state->conn = c;
    c->attempt = a;
    if (data) {
      c->requestId = std::string(req["X-Request-ID"]);
      co_await serveData(c);
    } else {
      c->control = true;
      c->tunnelId = std::string(req["X-Tunnel-ID"]);
      co_await serveControl(c);
    }
  }

  // --- serving -------------------------------------------------------------

  awaitable<void> serveControl(std::shared_ptr<Conn> c) {
    update([&] { latestControl = c; });
    size_t rec = c->record;
    c->onPingFrame([this, rec] { update([&] { records[rec].pingFrames++; }); });
    // The loop gets a weak pointer, so its sleeping timer does not hold the connection open.
    if (opt.pingInterval.count() > 0) asio::co_spawn(*ioc, pingLoop(c), asio::detached);
    co_await readLoop(c);
    if (c->registered) log(fmt::format("gateway {} disconnected", cv::quote(c->tunnelId)));
  }

  awaitable<void> serveData(std::shared_ptr<Conn> c) {
    // A relay's connection goes to relayClient(), which does its own reading and writing. It gets
    // no dataPeers entry, scripted behaviour or read loop, as a second reader on the stream would
    // take the relay's data.
    if (auto it = pendingRelays.find(c->requestId); it != pendingRelays.end()) {
      it->second->conn = c;  // the relay waiting for it takes over
      it->second->timer.cancel();
      co_return;
    }
    // Published before the scripted behaviour runs, so waitForData() finds the connection even if
    // it is cut at once. The map holds the state itself, which keeps it available after the end.
    update([&] { dataPeers[c->requestId] = c->state; });
    applyThen(c);
    co_await readLoop(c);
  }

  awaitable<void> readLoop(std::shared_ptr<Conn> c) {
    std::string msg;
    bool binary = false;
    for (;;) {
      while (c->state->readHeld && !c->silent) {
        asio::steady_timer t(*ioc, std::chrono::milliseconds(10));
        co_await t.async_wait(tok);
      }
      error_code ec =
          c->silent || c->rawWriting ? asio::error::operation_aborted : co_await c->read(msg, binary);
      if (ec && c->rawWriting) {
        while (!c->rawDone) {
          asio::steady_timer t(*ioc, std::chrono::milliseconds(10));
          co_await t.async_wait(tok);
        }
        finish(c, ec);
        co_return;
      }
      if (ec && c->silent) {
        co_await parkForever();  // keeps the connection open until the simulator stops
        co_return;
      }
      if (ec) {
        finish(c, ec);
        co_return;
      }
      if (c->control && !binary) onControlMessage(c, msg);
      deliver(*c->state, {binary, std::move(msg)});
    }
  }

  void finish(const std::shared_ptr<Conn>& c, error_code ec) {
    c->ended = true;
    // A close frame of 1000 from the peer gives 1000, one without a code gives 1005, and a dropped
    // socket gives -1. Read before shutdown(), while the stream still has its close state.
    int code = ec == websocket::error::closed || c->closeAnswered ? c->receivedCloseCode() : -1;
    c->shutdown();
    {
      std::lock_guard l(c->state->mu);
      c->state->ended = true;
      c->state->closeCode = code;
    }
    c->state->cv.notify_all();
    if (c->control) update([&] { records[c->record].ended = true; });
  }

  void onControlMessage(const std::shared_ptr<Conn>& c, const std::string& text) {
    json::value v;
    std::string type = typeOf(text, v);
    // The first "register" on a connection counts. Later ones are stored among its messages but
    // change neither its tunnel ID nor the registrations.
    bool registers = type == "register" && !c->registered;
    std::vector<std::string> targets;
    if (registers) {  // before the connection is published for openTunnel()
      c->registered = true;
      targets = readRegister(c, v.as_object());
    }
    update([&] {
      auto& r = records[c->record];
      r.messages.push_back(text);
      if (registers) {
        r.registerMessage = text;
        registrations.push_back(text);
        latestRegistered = c;
      }
    });
    if (registers) {
      std::string list;
      for (const auto& n : targets) list += (list.empty() ? "" : ", ") + n;
      log(fmt::format("gateway {} registered with targets: {}", cv::quote(c->tunnelId), list));
      if (opt.exposeTargets)
        for (const auto& n : targets) expose(n);
      // Scripted behaviour on a control connection starts here, after "register", and so stays
      // unused if the gateway does not send one. Data connections get theirs right after the
      // upgrade.
      applyThen(c);
    } else if (type == "ping") {
      c->push({Out::text, kPong});
    }
  }

  // Takes the tunnel ID from "register"; returns the target names, sorted.
  static std::vector<std::string> readRegister(const std::shared_ptr<Conn>& c, const json::object& msg) {
    cv::JsonReader r(msg);
    std::string tunnelId;
    // An ID that is empty or cannot be read leaves the one from the X-Tunnel-ID header in place.
    if (!r.get("tunnelId", tunnelId) && !tunnelId.empty()) c->tunnelId = tunnelId;
    std::vector<std::string> names;
    if (auto* t = r.find("targets"); t && t->is_array()) {
      for (const auto& entry : t->as_array()) {
        std::string name;
        if (entry.is_object() && !cv::JsonReader(entry.as_object()).get("name", name)) names.push_back(name);
      }
    }
    // The sorted order decides which exposed port a target gets, so it does not depend on the
    // order in the message.
    std::sort(names.begin(), names.end());
    return names;
  }

  void applyThen(const std::shared_ptr<Conn>& c) {
    switch (c->attempt.then) {
      case Attempt::Then::serve:
        break;
      case Attempt::Then::close:
        c->push({Out::close, {}, c->attempt.closeCode});
        break;
      case Attempt::Then::silence:
        c->goSilent();
        break;
      case Attempt::Then::cut:
        c->push({Out::cut, {}});
        break;
      case Attempt::Then::cutMidFrame:
        // Announces 1000 bytes but sends 4 of them before the socket closes, so the gateway sees
        // the connection end inside a frame.
        c->push({Out::cutMidFrame, partialFrame(1000, "part")});
        break;
    }
  }

  awaitable<void> pingLoop(std::weak_ptr<Conn> w) {
    asio::steady_timer t(*ioc);
    for (;;) {
      t.expires_after(opt.pingInterval);
      co_await t.async_wait(tok);
      auto c = w.lock();
      // Checked once per interval, so the loop may run for up to one interval after the connection
      // has ended.
      if (!c || c->ended) co_return;
      c->push({Out::text, kPing});
    }
  }

  // Queues "open_tunnel" on `c`; returns the new request ID.
  std::string openTunnelOn(const std::shared_ptr<Conn>& c, const std::string& target, bool useTls) {
    std::string id;
    {
      std::lock_guard l(mu);
      // IDs count up under the lock, since callers and relays both draw from the counter: req-1,
      // req-2 and so on.
      id = fmt::format("req-{}", ++lastRequest);
    }
    json::object m;
    m["type"] = "open_tunnel";
    m["tunnelId"] = c->tunnelId;
    m["target"] = target;
    m["requestId"] = id;
    m["useTls"] = useTls;
    // Posted because openTunnel() runs on the caller's thread while the write queue belongs to the
    // simulator thread.
    asio::post(c->executor(), [c, text = cv::toJson(m) + "\n"]() mutable { c->push({Out::text, std::move(text)}); });
    return id;
  }

  // --- exposed targets -----------------------------------------------------

  void expose(const std::string& target) {
    // A target keeps its listener and port when a gateway registers again; each new client is sent
    // to whichever gateway registered last.
    if (listeners.count(target)) return;
    // With base port 9000 and first targets "api" and "db", api gets 9000 and db 9001. A base of 0
    // lets the system choose. The offset moves on even if listening fails, so a taken port is
    // skipped for the next target.
    int wanted = opt.exposeBasePort ? opt.exposeBasePort + nextExposeOffset++ : 0;
    auto a = std::make_shared<tcp::acceptor>(*ioc);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(wanted));
    error_code ec;
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log(fmt::format("target {}: cannot listen on 127.0.0.1:{}: {}", target, wanted, ec.message()));
      return;
    }
    int port = a->local_endpoint().port();
    listeners[target] = a;
    log(fmt::format("target {}: connect to 127.0.0.1:{}", target, port));
    update([&] { exposed[target] = port; });
    asio::co_spawn(*ioc,
                   acceptLoop(a,
                              [this, target](tcp::socket sock) {
                                auto client = std::make_shared<tcp::socket>(std::move(sock));
                                asio::co_spawn(*ioc, relayClient(client, target), asio::detached);
                              }),
                   asio::detached);
  }

  awaitable<void> relayClient(std::shared_ptr<tcp::socket> client, std::string target) {
    // Read without `mu`: latestRegistered is written on the simulator thread alone, and this
    // coroutine runs there too.
    auto gateway = liveControl(latestRegistered);
    if (!gateway) {
      log(fmt::format("target {}: no gateway is connected", target));
      co_return;
    }
    std::string id = openTunnelOn(gateway, target, false);
    auto pending = std::make_shared<PendingRelay>(ioc->get_executor());
    // Entered before the first suspension. The gateway's data connection is handled on this same
    // thread, so it cannot be looked up before the entry exists.
    pendingRelays[id] = pending;
    pending->timer.expires_after(kDataConnectionWait);
    co_await pending->timer.async_wait(tok);
    // A data connection that arrives after the wait no longer finds an entry and is served as an
    // ordinary one, reachable through waitForData().
    pendingRelays.erase(id);
    // Whether a connection arrived is read from `conn`, not from the timer's result, which is why
    // the error of the wait is ignored.
    auto c = pending->conn;
    if (!c) {
      log(fmt::format("tunnel {} to {}: the gateway opened no data connection", id, target));
      co_return;
    }
    log(fmt::format("tunnel {} to {} open", id, target));
    uint64_t in = 0, out = 0;
    // Waits for both directions. Whichever pump ends first closes both sockets, which makes the
    // other's pending operation fail, so neither is left hanging. The counters live in this frame
    // and outlast both pumps.
    co_await (pumpToGateway(client, c, out) && pumpToClient(c, client, in, id, target));
    log(fmt::format("tunnel {} to {} closed (to the gateway: {} bytes, from it: {} bytes)", id, target, out, in));
  }

  static void closeBoth(tcp::socket& client, Conn& c) {
    error_code ec;
    client.shutdown(tcp::socket::shutdown_both, ec);
    client.close(ec);
    c.shutdown();
  }

  static awaitable<void> pumpToGateway(std::shared_ptr<tcp::socket> client, std::shared_ptr<Conn> c,
                                       uint64_t& count) {
    std::vector<char> buf(kRelayChunk);
    for (;;) {
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), tok);
      // The client's end of stream arrives here as an error as well, so a client that finishes
      // sending ends the tunnel in both directions.
      if (ec) break;
      count += n;
      // The next read waits for this write, so a slow gateway holds the client back and at most
      // one chunk is buffered. The direct write bypasses the queue, which has no entries on a
      // relay connection.
      if (co_await c->write(true, asio::buffer(buf.data(), n))) break;
    }
    closeBoth(*client, *c);
  }

  awaitable<void> pumpToClient(std::shared_ptr<Conn> c, std::shared_ptr<tcp::socket> client, uint64_t& count,
                               std::string id, std::string target) {
    std::string msg;
    bool binary = false;
    for (;;) {
      if (co_await c->read(msg, binary)) break;
      if (!binary) {  // the gateway reports a failure as a JSON text message
        json::value v;
        std::string error;
        if (typeOf(msg, v) == "error") cv::JsonReader(v.as_object()).get("error", error);
        // Falls back to the raw text when it is not an error message that can be read.
        log(fmt::format("tunnel {} to {}: {}", id, target, error.empty() ? msg : error));
        break;
      }
      // Counts what the gateway delivered, including a last message that the client no longer
      // took.
      count += msg.size();
      auto [ec, n] = co_await asio::async_write(*client, asio::buffer(msg), tok);
      if (ec) break;
    }
    closeBoth(*client, *c);
  }
};

// ---------------------------------------------------------------------------

CloudSim::CloudSim() : impl_(std::make_shared<Impl>()) {}
CloudSim::~CloudSim() { stop(); }

cv::Error CloudSim::start(Options options) {
  auto& d = *impl_;
  // The joinable thread is what marks the simulator as running; stop() joins it and so permits
  // another start().
  if (d.thread.joinable()) return cv::Error::make("The simulator is already running.");
  d.opt = std::move(options);
  cv::HostPort hp;
  if (auto err = cv::splitHostPort(d.opt.listen, hp)) return err;
  error_code ec;
  auto addr = asio::ip::make_address(hp.host, ec);
  if (ec) return cv::Error::fromCode(ec, fmt::format("invalid listen address {}", cv::quote(d.opt.listen)));
  int port = 0;
  try {
    port = std::stoi(hp.port.empty() ? "0" : hp.port);
  } catch (...) {
    return cv::Error::make(fmt::format("invalid listen port {}", cv::quote(hp.port)));
  }

  // One thread runs this context, which is why the coroutines share their simulator-only data
  // without strands or locks.
  d.ioc = std::make_unique<asio::io_context>(1);
  if (!d.opt.tlsCertFile.empty() || !d.opt.tlsKeyFile.empty()) {
    d.tls.emplace(asio::ssl::context::tls_server);
    d.tls->use_certificate_chain_file(d.opt.tlsCertFile, ec);
    if (ec) return cv::Error::fromCode(ec, fmt::format("cannot load the certificate {}: {}", d.opt.tlsCertFile, ec.message()));
    d.tls->use_private_key_file(d.opt.tlsKeyFile, asio::ssl::context::pem, ec);
    if (ec) return cv::Error::fromCode(ec, fmt::format("cannot load the key {}: {}", d.opt.tlsKeyFile, ec.message()));
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  d.acceptor = std::make_shared<tcp::acceptor>(*d.ioc);
  d.acceptor->open(ep.protocol(), ec);
  if (!ec) d.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) d.acceptor->bind(ep, ec);
  if (!ec) d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    d.acceptor.reset();
    return cv::Error::fromCode(ec, fmt::format("cannot listen on {}: {}", d.opt.listen, ec.message()));
  }
  // Asked from the socket, because a configured port of 0 is replaced by one the system picks.
  d.port = d.acceptor->local_endpoint().port();
  d.host = addr.is_unspecified() ? "127.0.0.1" : addr.to_string();
  d.secure = d.tls.has_value();
  // Spawned before the thread starts: run() returns at once when the context has no work, and the
  // pending accept is what keeps it going.
  asio::co_spawn(*d.ioc, d.acceptLoop(d.acceptor, [&d](tcp::socket s) { d.onServerSocket(std::move(s)); }),
                 asio::detached);
  d.thread = std::thread([&d] { d.ioc->run(); });
  d.log(fmt::format("listening on {}", url()));
  return {};
}

// Does nothing when not running, so the destructor can call it after an explicit stop. It joins
// the simulator thread and must not be called from there, for example in the log callback.
void CloudSim::stop() {
  auto& d = *impl_;
  if (!d.thread.joinable()) return;
  d.ioc->stop();
  d.thread.join();
  // Sockets go before their io_context; destroying it ends the suspended
  // coroutines and with them the connections they hold.
  d.pendingRelays.clear();
  d.listeners.clear();
  d.acceptor.reset();
  d.ioc.reset();
  d.tls.reset();
}

int CloudSim::port() const { return impl_->port; }

std::string CloudSim::url() const {
  return fmt::format("{}://{}/ws/tunnels", impl_->secure ? "wss" : "ws", cv::joinHostPort(impl_->host, std::to_string(impl_->port)));
}

// Replaces the script and restarts it, so the next control request that passes screening gets the
// first entry, whatever was used before.
void CloudSim::setControlAttempts(std::vector<Attempt> attempts) {
  std::lock_guard l(impl_->mu);
  impl_->controlAttempts = std::move(attempts);
  impl_->controlUsed = 0;
}

void CloudSim::setDataAttempts(std::vector<Attempt> attempts) {
  std::lock_guard l(impl_->mu);
  impl_->dataAttempts = std::move(attempts);
  impl_->dataUsed = 0;
}

std::vector<ControlRecord> CloudSim::controls() const {
  std::lock_guard l(impl_->mu);
  return impl_->records;
}

// Counts recorded control requests, including refused and unanswered ones, and returns at once if
// enough arrived before the call.
bool CloudSim::waitForConnections(size_t n, Millis timeout) {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->records.size() >= n; });
}

std::optional<std::string> CloudSim::waitForRegister(Millis timeout, size_t nth) {
  auto& d = *impl_;
  std::unique_lock l(d.mu);
  // `nth` counts from 1 over all connections, so 2 waits for a gateway to register again after a
  // reconnect. 0 gives nullopt without waiting.
  if (nth == 0 || !d.cv.wait_for(l, timeout, [&] { return d.registrations.size() >= nth; })) return std::nullopt;
  return d.registrations[nth - 1];
}

// Searches the stored control messages again on each wake-up, so one received before the call is
// found too. `match` runs with `mu` held and must not call CloudSim methods that lock it.
std::optional<std::string> CloudSim::waitForMessage(const std::function<bool(const std::string&)>& match,
                                                    Millis timeout) {
  auto& d = *impl_;
  std::optional<std::string> found;
  std::unique_lock l(d.mu);
  d.cv.wait_for(l, timeout, [&] {
    for (const auto& r : d.records)
      for (const auto& m : r.messages)
        if (match(m)) {
          found = m;
          return true;
        }
    return false;
  });
  return found;
}

// Gives the newest upgraded control connection, registered or not, or an empty handle once the
// connection has been released.
Peer CloudSim::control() const {
  std::lock_guard l(impl_->mu);
  auto c = impl_->latestControl.lock();
  return c ? Peer(c->state) : Peer();
}

std::string CloudSim::openTunnel(const std::string& target, bool useTls) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard l(impl_->mu);
    c = impl_->latestRegistered.lock();
  }
  // An empty result means that no registered gateway is connected. Otherwise the ID is what
  // waitForData() expects.
  if (!c || !impl_->liveControl(c)) return {};
  return impl_->openTunnelOn(c, target, useTls);
}

bool CloudSim::sendPing() {
  Peer p = control();
  // True means that the ping was handed over while the connection was open, not that the gateway
  // received it.
  if (!p || p.waitEnded(Millis(0))) return false;
  p.sendText(kPing);
  return true;
}

Peer CloudSim::waitForData(const std::string& requestId, Millis timeout) {
  auto& d = *impl_;
  std::unique_lock l(d.mu);
  if (!d.cv.wait_for(l, timeout, [&] { return d.dataPeers.count(requestId) > 0; })) return {};
  return Peer(d.dataPeers[requestId]);
}

std::map<std::string, int> CloudSim::exposedPorts() const {
  std::lock_guard l(impl_->mu);
  return impl_->exposed;
}

// 0 stands for a timeout. Once a target is exposed its port stays listed, so later calls return at
// once.
int CloudSim::waitForExposed(const std::string& target, Millis timeout) {
  auto& d = *impl_;
  std::unique_lock l(d.mu);
  if (!d.cv.wait_for(l, timeout, [&] { return d.exposed.count(target) > 0; })) return 0;
  return d.exposed[target];
}

// The certificate files have to exist before start(), which loads them. An error from either step
// is passed on, and a failed generation leaves the simulator untouched.
cv::Error startWithTestTls(CloudSim& sim, const std::string& dir, TestCertificates& certs) {
  if (cv::Error err = makeTestCertificates(dir, certs)) return err;
  Options o;
  o.tlsCertFile = certs.certFile;
  o.tlsKeyFile = certs.keyFile;
  return sim.start(o);
}

}  // namespace cvsim
