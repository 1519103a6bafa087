// The one way the program dials: "host:port" resolved (no lookup for an IP
// address), each address tried in turn, TLS on top when asked, all under one
// time limit and cancellable.
#pragma once

#include "base/error.h"
#include "net/io.h"
#include "net/netstream.h"

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace cv {

// Dials "host:port" within 30 seconds, with TLS (host as server name, full
// verification) when `useTls`. Cancelling `ctx` aborts the dial.
asio::awaitable<Error> dialTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls,
                                  std::unique_ptr<NetStream>& out);

// dialTarget with a TLS context (trusted roots) and a time limit other than
// the defaults; a null `tls` means tlsClientContext().
struct DialOptions {
  asio::ssl::context* tls = nullptr;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
};
asio::awaitable<Error> dialTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls,
                                  std::unique_ptr<NetStream>& out, DialOptions options);

}  // namespace cv
