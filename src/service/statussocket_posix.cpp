// The status socket: a local stream socket in the folder systemd makes for
// the service.
#include "service/statussocket.h"

#include "base/fileio.h"
#include "net/io.h"
#include "service/systemd.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <cerrno>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace cv {

namespace {

using local = asio::local::stream_protocol;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// A client that has not taken its snapshot by then is dropped.
constexpr auto kWriteLimit = std::chrono::seconds(2);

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

asio::awaitable<void> acceptClients(std::shared_ptr<local::acceptor> acceptor) {
  SharedSnapshot snapshots;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(awaitTuple);
    if (ec) {
      // Out of descriptors, say: try again shortly.
      co_await sleepFor(std::chrono::milliseconds(100), nullptr);
      continue;
    }
    auto executor = socket.get_executor();
    spawnLogged(executor, serveClient(std::move(socket), snapshots.next()), "A status socket client");
  }
}

}  // namespace

bool readStatusOnce(const std::string& path, size_t limit, std::string& out) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  path.copy(addr.sun_path, path.size());
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  Error err = readAtMost(fd, path, limit, out);
  ::close(fd);
  return !err;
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
  setServedConfig(cfg);
  spawnGuarded(executor, acceptClients(acceptor));
  return {};
}

InstalledState installedServiceState() {
  UnitState state;
  if (serviceUnitState(state) || state.load != "loaded") return InstalledState::none;
  return state.active == "active" ? InstalledState::running : InstalledState::stopped;
}

}  // namespace cv
