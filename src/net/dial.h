// The one way the program dials: "host:port" resolved (no lookup for an IP
// address), each address tried in turn, TLS on top when asked, then an
// optional opening handshake of the protocol spoken on top, all under one
// time limit and cancellable.
#pragma once

#include "base/error.h"
#include "net/io.h"
#include "net/netstream.h"

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv {

class HostLookup;

// Dials "host:port" within 30 seconds, with TLS (host as server name, full
// verification) when `useTls`. Cancelling `ctx` aborts the dial. A failed
// address does not end the dial while others are left; when all fail, the
// first one's error is reported. A limit that passes reads
// "dial host:port: i/o timeout" (code timed_out), whichever step it stopped.
// The connection finds a vanished peer on its own (see detectDeadPeer).
asio::awaitable<Error> dialTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls,
                                  std::unique_ptr<NetStream>& out);

// dialTarget with a TLS context (trusted roots) and a time limit other than
// the defaults; a null `tls` means tlsClientContext(). `handshake` runs on the
// new connection before the dial returns, under the same limit and
// cancellation; its error fails the dial. `endpoints`, when given, are tried
// in place of looking up the host (which still names the server for TLS).
// `lookup` looks the host up in place of the program's hostLookup().
// Pass it to a co_await as a named variable: GCC 12 destroys a braced
// temporary argument of a coroutine twice.
struct DialOptions {
  asio::ssl::context* tls = nullptr;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
  std::function<asio::awaitable<Error>(NetStream&)> handshake{};
  std::vector<tcp::endpoint> endpoints{};
  HostLookup* lookup = nullptr;
};
asio::awaitable<Error> dialTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls,
                                  std::unique_ptr<NetStream>& out, DialOptions options);

}  // namespace cv
