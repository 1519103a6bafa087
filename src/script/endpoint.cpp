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
#include <mutex>

namespace cv {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Request heads larger than this are refused (431).
constexpr size_t kHeaderLimit = (1 << 20) + 4096;
// Request bodies larger than this are refused (413).
constexpr uint64_t kMaxRequestBody = uint64_t{16} << 20;

void notFound(runnerReply& w) {
  w.status = 404;
  w.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  w.body = "404 page not found\n";
}

std::string_view requestPath(std::string_view target) { return target.substr(0, target.find('?')); }

// "/execute" runs a script; every other path is not found.
class ScriptEndpoint final : public HttpServer {
 public:
  ScriptEndpoint() : HttpServer(kHeaderLimit) {}

  // A larger request body is refused before it is read.
  HeadVerdict onHead(const HttpHead&) override { return HeadVerdict::readBody(kMaxRequestBody); }

  HttpResponse bodyTooLargeAnswer() override {
    runnerReply w;
    scriptRunResult res;
    res.Error = fmt::format("request body too large (the limit is {} MiB)", kMaxRequestBody >> 20);
    writeScriptResult(w, 413, res);
    return toResponse(std::move(w));
  }

  asio::awaitable<HttpResponse> onRequest(HttpRequest req, std::shared_ptr<CancelScope> gone) override {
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
};

asio::awaitable<void> serveConnection(ScriptEndpoint* server, std::shared_ptr<MemPipeEnd> conn) {
  co_await server->serve(std::move(conn));
}

asio::awaitable<void> acceptConnections(memListener* listener, ScriptEndpoint* server) {
  for (;;) {
    error_code ec;
    std::shared_ptr<MemPipeEnd> conn = co_await listener->Accept(ec);
    if (ec) co_return;
    auto executor = conn->get_executor();
    spawnLogged(executor, serveConnection(server, std::move(conn)), "Script runner connection");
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
    // Both live as long as the process.
    auto* listener = new memListener();
    auto* server = new ScriptEndpoint();
    listenerPtr.store(listener);
    spawnGuarded(nextExecutor(), acceptConnections(listener, server));
  });
  return true;
}

memListener* runnerListener() { return listenerPtr.load(); }

void registerScriptRunner() {
  registerInProcessRunner({withScriptRunner, runnerListener, desktopEngineNames});
}

}  // namespace cv
