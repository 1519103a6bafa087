#include "script/endpoint.h"

#include "base/log.h"
#include "base/text.h"
#include "net/httpserver.h"
#include "net/mempipe.h"
#include "os/memory.h"
#include "script/engines.h"
#include "script/execute.h"
#include "tunnel/runnerhook.h"

#include <atomic>
#include <charconv>
#include <mutex>

namespace cv {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Request heads larger than this are refused (431).
constexpr size_t kHeaderLimit = (1 << 20) + 4096;
// Request bodies larger than this are refused (413).
constexpr uint64_t kMaxRequestBody = uint64_t{16} << 20;
// The bodies being read at once, on all connections together, may hold this
// much; a request that would pass it is refused from its head (503).
constexpr uint64_t kBodiesAtOnce = uint64_t{64} << 20;
// A body must have arrived this long after its head, and a second later for
// every kBodyBytesPerSecond bytes it may hold; otherwise the connection ends.
constexpr auto kBodyTime = std::chrono::seconds(10);
constexpr uint64_t kBodyBytesPerSecond = 256 << 10;

std::atomic<uint64_t> bodyBytesBeingRead{0};

// A connection's part of kBodiesAtOnce while it reads a body.
class BodyShare {
 public:
  BodyShare() = default;
  ~BodyShare() { release(); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // False when the bodies being read would hold more than kBodiesAtOnce.
  bool take(uint64_t bytes) {
    release();
    uint64_t held = bodyBytesBeingRead.load();
    do {
      if (held + bytes > kBodiesAtOnce) return false;
    } while (!bodyBytesBeingRead.compare_exchange_weak(held, held + bytes));
    bytes_ = bytes;
    return true;
  }
  void release() {
    bodyBytesBeingRead -= bytes_;
    bytes_ = 0;
  }

 private:
  uint64_t bytes_ = 0;
};

// The most bytes the body of a request with `head` may bring: its declared
// length, or the limit for a chunked one.
uint64_t bodyBound(const HttpHead& head) {
  if (http::token_list{head[http::field::transfer_encoding]}.exists("chunked")) return kMaxRequestBody;
  std::string_view length = head[http::field::content_length];
  if (length.empty()) return 0;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  return ec == std::errc{} && end == length.data() + length.size() ? n : kMaxRequestBody + 1;
}

void notFound(runnerReply& w) {
  w.status = 404;
  w.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  w.body = "404 page not found\n";
}

// "/execute?x=1" gives "/execute"; without a "?", find returns npos and the whole target is kept.
std::string_view requestPath(std::string_view target) { return target.substr(0, target.find('?')); }

// One connection: "/execute" runs a script; every other path is not found.
class ScriptConnection final : public HttpServer {
 public:
  explicit ScriptConnection(const std::shared_ptr<MemPipeEnd>& conn)
      : HttpServer(kHeaderLimit), bodyLimit_(conn->get_executor(), [end = std::weak_ptr<MemPipeEnd>(conn)] {
          if (auto e = end.lock()) e->close();
        }) {}

  HeadVerdict onHead(const HttpHead& head) override {
    if (requestPath(head.target()) == "/execute" && head.method_string() == "POST") {
      // Whatever the body holds, nothing could run it.
      if (std::string why = whyNoEngineRuns(); !why.empty()) return HeadVerdict::answerNow(refusal(501, why));
    }
    uint64_t bound = bodyBound(head);
    if (bound > kMaxRequestBody) return HeadVerdict::readBody(kMaxRequestBody);  // refused unread
    if (!share_.take(bound)) {
      return HeadVerdict::answerNow(refusal(
          503, fmt::format("too many request bodies at once (the limit is {} MiB in all)", kBodiesAtOnce >> 20)));
    }
    if (bound > 0) bodyLimit_.arm(kBodyTime + std::chrono::seconds(bound / kBodyBytesPerSecond));
    return HeadVerdict::readBody(kMaxRequestBody);
  }

  HttpResponse bodyTooLargeAnswer() override {
    return refusal(413, fmt::format("request body too large (the limit is {} MiB)", kMaxRequestBody >> 20));
  }

  asio::awaitable<HttpResponse> onRequest(HttpRequest req, std::shared_ptr<CancelScope> gone) override {
    bodyLimit_.cancel();
    share_.release();
    runnerReply w;
    if (requestPath(req.target()) == "/execute") {
      runnerRequest r{std::string(req.method_string()), std::move(req.body()), std::move(gone)};
      co_await handleScriptExecute(w, r);
    } else {
      notFound(w);
    }
    co_return toResponse(std::move(w));
  }

 private:
  static HttpResponse toResponse(runnerReply w) {
    HttpResponse res{static_cast<http::status>(w.status), 11};
    for (auto& [name, value] : w.headers) res.set(name, value);
    res.body() = std::move(w.body);
    return res;
  }
  static HttpResponse refusal(int status, std::string error) {
    runnerReply w;
    scriptRunResult res;
    res.Error = std::move(error);
    writeScriptResult(w, status, res);
    return toResponse(std::move(w));
  }

  ConnectionDeadline bodyLimit_;
  BodyShare share_;
};

asio::awaitable<void> serveConnection(std::shared_ptr<MemPipeEnd> conn) {
  ScriptConnection server(conn);
  co_await server.serve(std::move(conn));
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
  // A target of that name in the configuration wins, and the endpoint is then not started from
  // here.
  if (eff.Targets.count("runner")) {
    logf("config target {} overrides the built-in script runner; not starting it", quote("runner"));
    return eff;
  }
  startScriptRunner();
  eff.Targets["runner"] = kInProcessRunnerAddress;
  logf("Script runner ENABLED \xE2\x80\x94 this gateway will execute scripts sent from corvellan (target {})",
       quote("runner"));
  return eff;
}

bool startScriptRunner() {
  std::call_once(scriptRunnerOnce, [] {
    // Replies and request bodies run to tens of MiB, built and freed on many
    // threads: their pages go back at once.
    returnLargeBlocksOnFree();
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
