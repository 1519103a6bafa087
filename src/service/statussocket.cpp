#include "service/statussocket.h"

#include "base/fileio.h"
#include "base/json.h"
#include "base/log.h"
#include "base/url.h"
#include "net/io.h"
#include "service/systemd.h"
#include "tunnel/status.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <cerrno>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace cv {

namespace {

using local = asio::local::stream_protocol;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// A client that has not taken its snapshot by then is dropped.
constexpr auto kWriteLimit = std::chrono::seconds(2);
constexpr size_t kMaxSnapshot = 4 << 20;
// Clients that arrive within this time of the last snapshot, while another
// client still holds it, are given the same text: at most a few snapshots
// are held however many clients wait.
constexpr auto kSnapshotFresh = std::chrono::seconds(1);

asio::awaitable<void> serveClient(local::socket socket, std::shared_ptr<const std::string> snapshot) {
  auto s = std::make_shared<local::socket>(std::move(socket));
  Deadline deadline(s->get_executor(), kWriteLimit, [s] {
    boost::system::error_code ignored;
    s->close(ignored);
  });
  co_await asio::async_write(*s, asio::buffer(*snapshot), awaitTuple);
  boost::system::error_code ignored;
  s->shutdown(local::socket::shutdown_send, ignored);
  s->close(ignored);  // what was written stays readable for the client
}

asio::awaitable<void> acceptClients(std::shared_ptr<local::acceptor> acceptor, Config cfg) {
  std::weak_ptr<const std::string> last;  // held by the clients it was given to
  auto lastBuilt = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(awaitTuple);
    if (ec) {
      // Out of descriptors, say: try again shortly.
      co_await sleepFor(std::chrono::milliseconds(100), nullptr);
      continue;
    }
    auto snapshot = last.lock();
    const auto now = std::chrono::steady_clock::now();
    if (!snapshot || now - lastBuilt >= kSnapshotFresh) {
      snapshot = std::make_shared<const std::string>(encodeServiceSnapshot(currentServiceSnapshot(cfg)));
      last = snapshot;
      lastBuilt = now;
    }
    auto executor = socket.get_executor();
    spawnLogged(executor, serveClient(std::move(socket), std::move(snapshot)), "A status socket client");
  }
}

// One connection's whole answer, or false.
bool readOnce(const std::string& path, std::string& out) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  path.copy(addr.sun_path, path.size());
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  Error err = readAtMost(fd, path, kMaxSnapshot, out);
  ::close(fd);
  return !err;
}

}  // namespace

json::value serviceSnapshot::toJsonValue() const {
  json::object o;
  o["installed"] = Installed;
  o["running"] = Running;
  o["state"] = State;
  o["message"] = Message;
  o["tunnelId"] = TunnelID;
  o["serverUrl"] = ServerURL;
  o["targets"] = Targets.empty() ? json::value(nullptr) : sortedObject(Targets);
  o["enableScriptRunner"] = EnableScriptRunner;
  o["logs"] = stringList(Logs, Logs.empty());
  return o;
}

std::string encodeServiceSnapshot(const serviceSnapshot& s) { return toJson(s.toJsonValue()); }

Error decodeServiceSnapshot(std::string_view text, serviceSnapshot& out) {
  json::value v;
  if (Error err = parseJson(text, v)) return err;
  if (!v.is_object()) return Error::make("the status is not a JSON object");
  serviceSnapshot s;
  JsonReader r(v.get_object());
  for (Error err : {r.get("installed", s.Installed), r.get("running", s.Running), r.get("state", s.State),
                    r.get("message", s.Message), r.get("tunnelId", s.TunnelID), r.get("serverUrl", s.ServerURL),
                    r.get("targets", s.Targets), r.get("enableScriptRunner", s.EnableScriptRunner),
                    r.get("logs", s.Logs)}) {
    if (err) return err;
  }
  out = std::move(s);
  return {};
}

serviceSnapshot currentServiceSnapshot(const Config& cfg) {
  gatewayStatus status = getStatus();
  serviceSnapshot s;
  s.Installed = true;
  s.Running = true;
  s.State = status.State;
  s.Message = status.Message;
  s.TunnelID = cfg.TunnelID;
  s.ServerURL = withoutUserInfo(cfg.ServerURL);  // every local user may read this
  s.Targets = cfg.Targets;
  s.Targets.erase("runner");
  s.EnableScriptRunner = cfg.EnableScriptRunner;
  s.Logs = recentLogs.snapshot();
  return s;
}

std::string statusSocketPath() { return fmt::format("/run/{}/status.sock", kServiceName); }

Error serveStatusPipe(const Config& cfg, const std::string& path) {
  auto executor = nextExecutor();
  auto acceptor = std::make_shared<local::acceptor>(executor);
  ::unlink(path.c_str());  // left by an earlier run
  boost::system::error_code ec;
  acceptor->open(local(), ec);
  if (!ec) acceptor->bind(local::endpoint(path), ec);
  if (ec) return Error::fromCode(ec, "listen on " + path + ": " + ec.message());
  if (::chmod(path.c_str(), 0666) != 0) return errnoError(errno, "chmod " + path);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::fromCode(ec, "listen on " + path + ": " + ec.message());
  spawnGuarded(executor, acceptClients(acceptor, cfg));
  return {};
}

bool readSnapshotFrom(const std::string& path, serviceSnapshot& out) {
  for (int attempt = 0; attempt < 5; attempt++) {
    std::string text;
    if (!readOnce(path, text)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!decodeServiceSnapshot(text, out)) return true;
  }
  return false;
}

serviceSnapshot readServiceSnapshot() {
  UnitState state;
  if (serviceUnitState(state) || state.load != "loaded") return {};
  serviceSnapshot s;
  s.Installed = true;
  if (state.active != "active") {
    s.State = "stopped";
    s.Message = "The gateway service is not running.";
    return s;
  }
  if (readSnapshotFrom(statusSocketPath(), s)) return s;
  s = {};
  s.Installed = true;
  s.Running = true;
  s.State = "running";
  s.Message =
      "The gateway service runs. This version does not report its connection here; connect with a new code to "
      "update it.";
  return s;
}

}  // namespace cv
