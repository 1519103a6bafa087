#include "script/endpoint.h"

#include "base/log.h"
#include "base/text.h"
#include "net/mempipe.h"
#include "script/engines.h"
#include "script/execute.h"
#include "tunnel/runnerhook.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <mutex>
#include <optional>

namespace cv {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Request headers larger than this are refused (431); bodies have no limit.
constexpr size_t kHeaderLimit = (1 << 20) + 4096;
// Bytes read ahead of the HTTP parser at most.
constexpr size_t kReadAheadLimit = 64 * 1024;

// A pipe end that always keeps one read pending, so that the end of the
// connection is noticed while a script runs, not only at the next request.
// Used from the connection's executor only.
class readAheadStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(error_code, size_t)>;

  explicit readAheadStream(std::shared_ptr<MemPipeEnd> pipe) : s_(std::make_shared<State>()) {
    s_->pipe = std::move(pipe);
    s_->ex = s_->pipe->get_executor();
    pump(s_);
  }
  ~readAheadStream() { close(); }
  readAheadStream(const readAheadStream&) = delete;
  readAheadStream& operator=(const readAheadStream&) = delete;

  executor_type get_executor() const { return s_->ex; }

  // Cancelled once a read on the connection has failed (the peer went away).
  const std::shared_ptr<CancelScope>& gone() const { return s_->gone; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [s = s_](auto handler, asio::mutable_buffer b) {
          s->waiter.emplace(b, Handler(std::move(handler)));
          serve(s);
          pump(s);
        },
        token, first);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return s_->pipe->async_write_some(buffers, std::forward<Token>(token));
  }

  void close() { s_->pipe->close(); }

 private:
  struct State {
    std::shared_ptr<MemPipeEnd> pipe;
    executor_type ex;
    std::string data;  // read ahead, not yet taken
    error_code err;    // of the read that ended the input
    bool reading = false;
    std::optional<std::pair<asio::mutable_buffer, Handler>> waiter;
    std::shared_ptr<CancelScope> gone = std::make_shared<CancelScope>();
    std::array<char, 16384> chunk{};
  };

  static void pump(const std::shared_ptr<State>& s) {
    if (s->reading || s->err || s->data.size() >= kReadAheadLimit) return;
    s->reading = true;
    s->pipe->async_read_some(asio::buffer(s->chunk), asio::bind_executor(s->ex, [s](error_code ec, size_t n) {
                               s->reading = false;
                               s->data.append(s->chunk.data(), n);
                               if (ec) {
                                 s->err = ec;
                                 s->gone->cancel();
                               }
                               serve(s);
                               pump(s);
                             }));
  }

  // Completes a waiting read when there is data or the input has ended.
  static void serve(const std::shared_ptr<State>& s) {
    if (!s->waiter || (s->data.empty() && !s->err && s->waiter->first.size() > 0)) return;
    auto [b, handler] = std::move(*s->waiter);
    s->waiter.reset();
    size_t n = std::min(b.size(), s->data.size());
    std::memcpy(b.data(), s->data.data(), n);
    s->data.erase(0, n);
    error_code ec = (n == 0 && b.size() > 0) ? s->err : error_code{};
    // Never complete inside the initiating call.
    asio::post(s->ex, [h = std::move(handler), ec, n, fallback = s->ex]() mutable {
      auto ex = asio::get_associated_executor(h, fallback);
      asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    });
  }

  std::shared_ptr<State> s_;
};

void notFound(runnerReply& w) {
  w.status = 404;
  w.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  w.body = "404 page not found\n";
}

std::string_view requestPath(std::string_view target) { return target.substr(0, target.find('?')); }

// The plain answer to a request that cannot be parsed; the connection closes
// after it.
asio::awaitable<void> refuseMalformed(readAheadStream& stream, const error_code& ec) {
  bool tooLarge = ec == http::error::header_limit;
  http::response<http::string_body> res{
      tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, tuple);
}

bool isMalformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool expectsContinue(const http::request<http::string_body>& req) {
  return equalFold(trimSpace(req[http::field::expect]), "100-continue");
}

// Serves the requests of one connection, one after another.
asio::awaitable<void> serveConnection(std::shared_ptr<MemPipeEnd> pipe) {
  readAheadStream stream(std::move(pipe));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple);
    if (!hec && expectsContinue(parser.get())) {
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      std::tie(hec, hn) = co_await http::async_write(stream, proceed, tuple);
    }
    if (!hec) std::tie(hec, hn) = co_await http::async_read(stream, buffer, parser, tuple);
    if (hec) {
      if (isMalformed(hec)) co_await refuseMalformed(stream, hec);
      break;
    }
    http::request<http::string_body> req = parser.release();

    runnerReply w;
    if (requestPath(req.target()) == "/execute") {
      runnerRequest r{std::string(req.method_string()), std::move(req.body()), stream.gone()};
      co_await handleScriptExecute(w, r);
    } else {
      notFound(w);
    }
    http::response<http::string_body> res{static_cast<http::status>(w.status), 11};
    for (auto& [name, value] : w.headers) res.set(name, value);
    res.body() = std::move(w.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, tuple);
    if (wec || !res.keep_alive()) break;
  }
}

asio::awaitable<void> acceptConnections(memListener* listener) {
  for (;;) {
    error_code ec;
    std::shared_ptr<MemPipeEnd> conn = co_await listener->Accept(ec);
    if (ec) co_return;
    auto executor = conn->get_executor();
    spawnLogged(executor, serveConnection(std::move(conn)), "Script runner connection");
  }
}

std::once_flag scriptRunnerOnce;
std::atomic<memListener*> listenerPtr{nullptr};

}  // namespace

Config withScriptRunner(const Config& cfg) {
  Config eff = cfg;
  if (!cfg.EnableScriptRunner) {
    logLine("Script runner disabled (set enable_script_runner: true in config to allow the script:// protocol)");
    return eff;
  }
  if (eff.Targets.count("runner")) {
    logf("config target {} overrides the built-in script runner; not starting it", quote("runner"));
    return eff;
  }
  startScriptRunner();
  eff.Targets["runner"] = "in-process script runner";
  logf("Script runner ENABLED \xE2\x80\x94 this gateway will execute scripts sent from corvellan (target {})",
       quote("runner"));
  return eff;
}

bool startScriptRunner() {
  std::call_once(scriptRunnerOnce, [] {
    auto* listener = new memListener();  // lives as long as the process
    listenerPtr.store(listener);
    spawnGuarded(nextExecutor(), acceptConnections(listener));
  });
  return true;
}

memListener* runnerListener() { return listenerPtr.load(); }

void registerScriptRunner() {
  registerInProcessRunner({withScriptRunner, runnerListener, desktopEngineNames});
}

}  // namespace cv
