#include "setup/server.h"

#include "base/fileio.h"
#include "base/sysrandom.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "net/httpserver.h"
#include "os/cmdline.h"
#include "os/console.h"
#include "os/peeruid.h"
#include "os/process.h"
#include "os/tempfolder.h"
#include "os/users.h"
#include "setup/api.h"
#include "setup/servedpage.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <sstream>
#include <system_error>

namespace cv {

namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes co_await return the error code in a tuple instead of throwing it.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 65536;
// Reading a request's header (and waiting for the next one on a kept-alive
// connection), reading its body, and writing an answer each get this long.
constexpr auto kReadLimit = std::chrono::seconds(10);
constexpr auto kWriteLimit = std::chrono::seconds(10);
// Connections at once; at the cap the server waits for one to end. The
// setup server shares the process's descriptors with the relay.
constexpr int kMaxConnections = 32;

// Inline script and style are allowed because the page carries both inside itself. connect-src
// 'self' lets it call this server's API, and whatever is not listed falls under 'none'.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:";

// "/?t=ab" gives "/", so the launch address matches the page's route. Without a "?", find returns
// npos and the whole target is kept.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Goes through all bytes instead of stopping at the first difference, so the time taken does not
// tell how much of a guess was right. Only the length shows, and a session secret's length is
// fixed.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Needs no quotes: letters, digits and _ . / : - (and on Windows \, which
// the POSIX shell would read as an escape).
bool plainWord(std::string_view arg, RestartShell shell) {
  if (arg.empty()) return false;
  for (char c : arg) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '/' || c == ':' || c == '-' || (c == '\\' && shell != RestartShell::kPosix);
    if (!ok) return false;
  }
  return true;
}

std::string quoteFor(RestartShell shell, std::string_view arg) {
  if (plainWord(arg, shell)) return std::string(arg);
  switch (shell) {
    case RestartShell::kPosix:
      return shellQuote(arg);
    case RestartShell::kCmd:
      return "\"" + std::string(arg) + "\"";
    case RestartShell::kPowerShell:
      break;
  }
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? "''" : std::string(1, c);
  return out + "'";
}

HttpResponse response(ApiAnswer a) {
  HttpResponse res{static_cast<http::status>(a.status), 11};
  res.set(http::field::content_type, a.contentType);
  res.body() = std::move(a.body);
  return res;
}
HttpResponse forbidden() { return response(wordAnswer(403, "forbidden")); }
// The Host refusal says why: over SSH, a port forwarded to another local
// port names that port.
HttpResponse wrongHost(int port, std::string_view host) {
  return response(wordAnswer(
      403, fmt::format("forbidden\nThe setup page answers only requests for 127.0.0.1:{0} or localhost:{0}, and this "
                       "one named {1}.\nTo open it from another computer through SSH, forward the same port: ssh -L "
                       "{0}:127.0.0.1:{0} user@server",
                       port, quoteCut(host, kQuotedNameBytes))));
}

// The headers of every answer, refusals included.
void setGuardHeaders(HttpResponse& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

// One connection: the request hooks of the HTTP loop, the checks that come
// before any route, and the connection's time limits.
class SetupConnection final : public HttpServer {
 public:
  SetupConnection(std::shared_ptr<setupServer> server, std::shared_ptr<tcp::socket> socket)
      : HttpServer(kHeaderLimit),
        server_(std::move(server)),
        socket_(std::move(socket)),
        limit_(socket_->get_executor(), closer(socket_)) {}

  asio::awaitable<void> run() {
    limit_.arm(kReadLimit);
    co_await serve(socket_);
    limit_.cancel();
  }

  HeadVerdict onHead(const HttpHead& head) override {
    limit_.arm(kReadLimit);  // the body
    if (auto refusal = check(head)) return HeadVerdict::answerNow(std::move(*refusal));
    if (isApi_) return HeadVerdict::readBody(kBodyLimit);
    return HeadVerdict::readBody(0);
  }

  HttpResponse bodyTooLargeAnswer() override { return response(wordAnswer(400, "invalid request")); }

  asio::awaitable<HttpResponse> onRequest(HttpRequest req, std::shared_ptr<CancelScope> gone) override {
    limit_.cancel();  // a handler has limits of its own
    const std::string path(pathOf(req.target()));
    if (!isApi_) {
      HttpResponse res{http::status::ok, 11};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.set("Content-Security-Policy", kPagePolicy);
      res.body() = std::string(servedSetupPage());
      co_return res;
    }
    if (isSession_) {
      co_return response(writeJSON(boost::json::object{{"session", server_->session()}}));
    }
    ApiAnswer answer = co_await routeApi(*server_, std::string(req.method_string()), path, std::move(req.body()),
                                         std::move(gone));
    co_return response(std::move(answer));
  }

  void finishHeaders(HttpResponse& res) override {
    setGuardHeaders(res);
    limit_.arm(kWriteLimit + kReadLimit);  // the write, then the next request's header
  }

 private:
  // The answer that refuses `head` before any route, if any. Sets isApi_.
  std::optional<HttpResponse> check(const HttpHead& head) {
    isApi_ = isSession_ = false;
    const std::string host(head[http::field::host]);
    const std::string path(pathOf(head.target()));
    const std::string self = fmt::format("127.0.0.1:{}", server_->port());
    const std::string named = fmt::format("localhost:{}", server_->port());
    if (host != self && host != named) return wrongHost(server_->port(), host);
    if (path == "/" && head.method() == http::verb::get) return std::nullopt;
    if (path.rfind("/api/", 0) != 0) return forbidden();
    // A page of another site may not call the API, whatever the browser allows.
    if (auto origin = head.find(http::field::origin); origin != head.end()) {
      if (origin->value() != "http://" + self && origin->value() != "http://" + named) return forbidden();
    }
    if (path == "/api/session" && head.method() == http::verb::post) {
      if (!server_->useLaunchToken(std::string(head["X-Launch-Token"]))) return forbidden();
      isApi_ = isSession_ = true;
      return std::nullopt;
    }
    if (!constantTimeEqual(head["X-Setup-Token"], server_->session())) return forbidden();
    const bool chunked = http::token_list{head[http::field::transfer_encoding]}.exists("chunked");
    const auto length = head[http::field::content_length];
    const bool hasBody = chunked || (!length.empty() && length != "0");
    if (head.method() == http::verb::post && hasBody) {
      std::string_view type = head[http::field::content_type];
      if (toLower(trimSpace(type.substr(0, type.find(';')))) != "application/json") return forbidden();
    }
    isApi_ = true;
    return std::nullopt;
  }

  static std::function<void()> closer(const std::shared_ptr<tcp::socket>& socket) {
    return [socket = std::weak_ptr<tcp::socket>(socket)] {
      if (auto s = socket.lock()) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    };
  }

  std::shared_ptr<setupServer> server_;
  std::shared_ptr<tcp::socket> socket_;
  ConnectionDeadline limit_;  // the connection's time limits
  bool isApi_ = false;
  bool isSession_ = false;  // the token exchange
};

namespace {

// Counts the open connections of the whole process. acceptLoop adds one, and the callback it gives
// to spawnLogged takes it off again.
std::atomic<int> connections{0};

bool peerIsAllowed(tcp::socket& socket, const std::vector<UserId>& users) {
  boost::system::error_code ec1, ec2;
  auto local = socket.local_endpoint(ec1);
  auto peer = socket.remote_endpoint(ec2);
  if (ec1 || ec2 || !local.address().is_v4() || !peer.address().is_v4()) return false;
  UserId uid = 0;
  if (loopbackPeerUid({local.address().to_v4().to_uint(), local.port()},
                      {peer.address().to_v4().to_uint(), peer.port()}, uid)) {
    return false;
  }
  return std::find(users.begin(), users.end(), uid) != users.end();
}

// Answers a connection of a user who may not use the page with 403 and
// closes it, unread and at once, so that such connections neither wait for
// a request nor take the place of the owner's. The short answer fits in the
// socket's empty send buffer: the write never waits.
void refuse(tcp::socket& socket) {
  static const std::string answer = [] {
    HttpResponse res = forbidden();
    setGuardHeaders(res);
    res.keep_alive(false);
    res.prepare_payload();
    std::ostringstream text;
    text << res;
    return text.str();
  }();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(answer), ec);
  socket.close(ec);
}

asio::awaitable<void> serveConnection(std::shared_ptr<setupServer> server, std::shared_ptr<tcp::socket> socket) {
  SetupConnection conn(std::move(server), socket);
  co_await conn.run();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<setupServer> server, std::shared_ptr<tcp::acceptor> acceptor,
                                 std::vector<UserId> users) {
  for (;;) {
    while (connections.load() >= kMaxConnections) co_await sleepFor(std::chrono::milliseconds(50), nullptr);
    auto socket = std::make_shared<tcp::socket>(nextExecutor());
    auto [ec] = co_await acceptor->async_accept(*socket, awaitTuple);
    if (ec) {
      co_await sleepFor(std::chrono::milliseconds(100), nullptr);  // out of descriptors, say
      continue;
    }
    if (!peerIsAllowed(*socket, users)) {
      refuse(*socket);
      continue;
    }
    connections++;
    auto executor = socket->get_executor();
    spawnLogged(executor, serveConnection(server, socket), "A setup page connection",
                [] { connections--; });
  }
}

}  // namespace

boost::json::value restartHint::toJsonValue() const {
  boost::json::object o;
  o["doubleClick"] = DoubleClick;
  o["setup"] = Setup;
  o["program"] = Program;
  o["command"] = Command;
  return o;
}

std::string randomToken() {
  unsigned char bytes[16];
  if (!systemRandom(bytes, sizeof bytes)) {
    exitWithError("Cannot start the local setup page: " + errnoError(errno, "getrandom").text());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string restartCommand(const std::vector<std::string>& args, RestartShell shell) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quoteFor(shell, a);
  }
  // PowerShell reads a quoted first word as a text, not a command: its call
  // operator runs it.
  if (shell == RestartShell::kPowerShell && !args.empty() && !plainWord(args.front(), shell)) out = "& " + out;
  return out;
}

Error setupServer::start(const std::string& path, std::shared_ptr<setupServer>& out) {
  auto acceptor = std::make_shared<tcp::acceptor>(nextExecutor());
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Error cause = Error::fromCode(ec, "listen tcp 127.0.0.1:0: " + ec.message());
    return Error::wrap("cannot start the local setup page: " + cause.text(), cause);
  }
  std::shared_ptr<setupServer> s(new setupServer());
  s->path_ = path;
  s->port_ = acceptor->local_endpoint().port();
  s->session_ = randomToken();
  s->restart_.DoubleClick = ownsConsole();
  std::vector<std::string> args = processArguments();
  auto exe = executablePath();
  s->restart_.Program = exe ? *exe : (args.empty() ? "" : args.front());
  s->restart_.Command = restartCommand(args, restartShell());
  s->users_ = invokingUsers();  // whose browsers may use the page
  spawnGuarded(acceptor->get_executor(), acceptLoop(s, acceptor, s->users_));
  out = std::move(s);
  return {};
}

std::string setupServer::launchURL() {
  std::string token = randomToken();
  {
    std::lock_guard lock(mu_);
    // The token is good for 60 s, measured on the steady clock, so setting the system time does
    // not change it.
    launch_[token] = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  }
  return fmt::format("http://127.0.0.1:{}/?t={}", port_, token);
}

// Finding and erasing happen under one lock, so two requests with the same token cannot both
// succeed. An expired token is erased too, but gives false.
bool setupServer::useLaunchToken(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = launch_.find(token);
  if (it == launch_.end()) return false;
  bool fresh = std::chrono::steady_clock::now() < it->second;
  launch_.erase(it);
  return fresh;
}

void setupServer::open() {
  const std::string url = launchURL();
  // The token must not reach a command line, which every local user can
  // read: the browser gets a private page that forwards to the address.
  Error err;
  std::lock_guard lock(openMu_);  // the Enter listener may open at the same time
  if (openFolder_.empty()) {
    err = makeTempFolder("corvellan-gateway-setup-", openFolder_);
    // The browser may read the page at any time while the program runs.
    if (!err) {
      atProcessExit([folder = openFolder_] {
        std::error_code ec;
        std::filesystem::remove_all(utf8Path(folder), ec);
      });
    }
  }
  const std::string page = openFolder_ + "/open.html";
  if (!err) {
    err = writeFileAtomic(page, fmt::format("<!DOCTYPE html>\n<meta charset=\"utf-8\">\n"
                                            "<meta http-equiv=\"refresh\" content=\"0; url={0}\">\n"
                                            "<title>corvellan gateway setup</title>\n"
                                            "<p><a href=\"{0}\">Open the corvellan gateway setup page</a></p>\n",
                                            url));
  }
  if (!err) err = openBrowser(fileUrl(page));
  if (err) logf("Cannot open a browser: {}", err.text());
  logf("If no browser opens, open this address within one minute (it works once): {}", url);
}

// The thread keeps a plain `this`, so the server must outlive it. The loop ends when receive()
// gives no more lines.
void setupServer::openOnEnter() {
  Error err = startGuardedThread([this] {
    while (auto line = stdinLines().receive()) {
      // Once the program is already exiting, Enter ends it at once instead of opening another
      // page.
      if (exiting.load()) exitProcess(1);
      open();
    }
  });
  if (err) logf("Cannot listen for Enter: {}", err.text());
}

}  // namespace cv
