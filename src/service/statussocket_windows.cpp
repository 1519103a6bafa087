// The status pipe: a named pipe that the service writes and local clients
// read, one snapshot per connection. Each connection is an instance of its
// own with a short write limit, so a client that does not read holds up no
// other; a new instance waits for the next client as soon as one connects.
#include "service/statussocket.h"

#include "base/log.h"
#include "net/io.h"
#include "os/winapi_windows.h"
#include "service/servicename.h"

#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_category.hpp>
#include <fmt/format.h>
#include <memory>

namespace cv {

namespace {

using pipeHandle = asio::windows::stream_handle;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// A client that has not taken its snapshot by then is dropped.
constexpr auto kWriteLimit = std::chrono::seconds(2);
constexpr DWORD kOutputBuffer = 1 << 20;
constexpr DWORD kReadLimitMillis = 2000;

boost::system::error_code systemCode(DWORD code) {
  return {static_cast<int>(code), boost::system::system_category()};
}

// A new instance of the pipe, waiting for no client yet.
Error createInstance(const std::wstring& name, HANDLE& out) {
  out = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                         PIPE_UNLIMITED_INSTANCES, kOutputBuffer, 0, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return windowsError(GetLastError(), "create the pipe " + narrow(name));
  return {};
}

// Waits for a client on the instance, through the completion port.
asio::awaitable<std::tuple<boost::system::error_code>> connectClient(pipeHandle& pipe) {
  return asio::async_initiate<decltype(awaitTuple), void(boost::system::error_code)>(
      [&pipe](auto handler) {
        asio::windows::overlapped_ptr op(
            pipe.get_executor(),
            [handler = std::move(handler)](boost::system::error_code ec, size_t) mutable { std::move(handler)(ec); });
        BOOL connected = ConnectNamedPipe(pipe.native_handle(), op.get());
        DWORD err = connected ? ERROR_IO_PENDING : GetLastError();
        if (err == ERROR_IO_PENDING) {
          op.release();
        } else {
          // A client that came between the creation and this call is
          // connected already.
          op.complete(err == ERROR_PIPE_CONNECTED ? boost::system::error_code{} : systemCode(err), 0);
        }
      },
      awaitTuple);
}

asio::awaitable<void> serveClient(pipeHandle pipe, std::shared_ptr<const std::string> snapshot) {
  auto p = std::make_shared<pipeHandle>(std::move(pipe));
  Deadline deadline(p->get_executor(), kWriteLimit, [p] {
    boost::system::error_code ignored;
    p->close(ignored);
  });
  co_await asio::async_write(*p, asio::buffer(*snapshot), awaitTuple);
  // Closed without disconnecting: what was written stays readable for the
  // client, which then sees the end of the pipe.
  boost::system::error_code ignored;
  p->close(ignored);
}

asio::awaitable<void> acceptClients(std::wstring name, HANDLE first) {
  auto executor = co_await asio::this_coro::executor;
  SharedSnapshot snapshots;
  HANDLE next = first;
  for (;;) {
    pipeHandle pipe(executor, next);
    auto [ec] = co_await connectClient(pipe);
    if (Error err = createInstance(name, next)) {
      logf("The setup page cannot read the gateway status: {}", err.text());
      co_return;
    }
    if (ec) continue;  // the client went away at once: its instance closes here
    spawnLogged(executor, serveClient(std::move(pipe), snapshots.next()), "A status pipe client");
  }
}

}  // namespace

std::string statusSocketPath() { return fmt::format("\\\\.\\pipe\\{}-status", kServiceName); }

Error serveStatusPipe(const Config& cfg, const std::string& path) {
  const std::wstring name = widen(path);
  HANDLE first = INVALID_HANDLE_VALUE;
  if (Error err = createInstance(name, first)) return err;
  auto executor = nextExecutor();
  setServedConfig(cfg);
  spawnGuarded(executor, acceptClients(name, first));
  return {};
}

bool readStatusOnce(const std::string& path, size_t limit, std::string& out) {
  HANDLE pipe = CreateFileW(widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                            nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool ok = event != nullptr;
  out.clear();
  char buf[65536];
  while (ok) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof buf, nullptr, &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;  // the service wrote all and closed its end
      if (err != ERROR_IO_PENDING) {
        ok = false;
        break;
      }
      // A service that stops answering holds this reader up no longer
      // than this.
      if (WaitForSingleObject(event, kReadLimitMillis) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &ov, &n, TRUE);
        ok = false;
        break;
      }
    }
    if (!GetOverlappedResult(pipe, &ov, &n, FALSE)) {
      ok = GetLastError() == ERROR_BROKEN_PIPE;
      break;
    }
    if (out.size() + n > limit) {
      ok = false;
      break;
    }
    out.append(buf, n);
  }
  if (event) CloseHandle(event);
  CloseHandle(pipe);
  return ok;
}

InstalledState installedServiceState() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return InstalledState::none;
  SC_HANDLE service = OpenServiceW(scm, widen(kServiceName).c_str(), SERVICE_QUERY_STATUS);
  InstalledState state = InstalledState::none;
  if (service) {
    SERVICE_STATUS status{};
    state = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING ? InstalledState::running
                                                                                            : InstalledState::stopped;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(scm);
  return state;
}

}  // namespace cv
