#include "net/dial.h"

#include "base/url.h"
#include "net/keepalive.h"
#include "net/lookup.h"
#include "net/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

namespace cv {

namespace {

namespace ssl = asio::ssl;
using boost::system::error_code;

// Everything one dial owns. Shared with the deadline and the cancellation
// action, which may run after the dialling coroutine has moved on; all of it
// is touched only on the dialling executor.
struct DialState {
  // Cancelled by stop(): a lookup still running is abandoned at once.
  std::shared_ptr<CancelScope> lookup = std::make_shared<CancelScope>();
  tcp::socket plain;
  std::unique_ptr<TlsSocket> tls;  // made from `plain` once it is connected
  std::unique_ptr<NetStream> stream;  // the connection once made, during the handshake step
  bool timedOut = false;
  bool cancelled = false;

  explicit DialState(const asio::any_io_executor& ex) : plain(ex) {}

  tcp::socket& socket() { return tls ? tls->socket() : plain; }
  bool stopped() const { return timedOut || cancelled; }
  void stop() {
    lookup->cancel();
    if (stream) {
      stream->close();
      return;
    }
    error_code ignored;
    socket().close(ignored);
  }
  // The code to report for an operation that stop() ended.
  error_code stopCode(const error_code& ec) const {
    if (timedOut) return asio::error::timed_out;
    if (cancelled) return asio::error::operation_aborted;
    return ec;
  }
};

asio::awaitable<Error> resolve(DialState& st, HostLookup& lookup, const HostPort& hp,
                               std::vector<tcp::endpoint>& out) {
  error_code ec = co_await lookup.resolve(st.lookup, hp.host, hp.port, out);
  ec = st.stopCode(ec);
  if (!ec && out.empty()) ec = asio::error::host_not_found;
  if (ec) co_return Error::fromCode(ec, fmt::format("dial tcp: lookup {}: {}", hp.host, codeText(ec)));
  co_return Error{};
}

// Connects to the endpoints in order; the first failure is the one reported.
asio::awaitable<Error> connect(DialState& st, const std::vector<tcp::endpoint>& endpoints) {
  Error first;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    st.socket().close(ignored);
    auto [ec] = co_await st.socket().async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec && !st.stopped()) co_return Error{};
    ec = st.stopCode(ec);
    Error err = Error::fromCode(
        ec, fmt::format("dial tcp {}: {}", joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port())),
                        codeText(ec)));
    if (st.stopped()) co_return err;
    if (!first) first = err;
  }
  co_return first;
}

asio::awaitable<Error> handshake(DialState& st, ssl::context& context, const std::string& host) {
  st.tls = std::make_unique<TlsSocket>(std::move(st.plain), context);
  SSL_set_verify(st.tls->native_handle(), SSL_VERIFY_PEER, SSL_get_verify_callback(st.tls->native_handle()));
  if (error_code ec = prepareTlsClient(st.tls->native_handle(), host)) {
    co_return Error::fromCode(ec, "tls: " + codeText(ec));
  }
  error_code ec = co_await st.tls->handshake();
  if (!ec && !st.stopped()) co_return Error{};
  if (st.stopped()) {
    ec = st.stopCode(ec);
    co_return Error::fromCode(ec, "tls handshake: " + codeText(ec));
  }
  Error err = tlsHandshakeError(ec, st.tls->native_handle());
  // A failure the classification adds nothing to still says which step failed.
  if (err.kind().empty() && !err.cause()) co_return Error::fromCode(ec, "tls handshake: " + codeText(ec));
  co_return err;
}

}  // namespace

asio::awaitable<Error> dialTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls,
                                  std::unique_ptr<NetStream>& out) {
  DialOptions defaults;
  co_return co_await dialTarget(std::move(ctx), std::move(addr), useTls, out, std::move(defaults));
}

asio::awaitable<Error> dialTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls,
                                  std::unique_ptr<NetStream>& out, DialOptions options) {
  out.reset();
  HostPort hp;
  if (Error err = splitHostPort(addr, hp)) co_return Error::wrap("dial tcp: " + err.text(), err);

  auto aborted = [&] {
    error_code ec = asio::error::operation_aborted;
    return Error::fromCode(ec, fmt::format("dial tcp {}: {}", addr, codeText(ec)));
  };
  if (ctx && ctx->cancelled()) co_return aborted();

  auto executor = co_await asio::this_coro::executor;
  auto st = std::make_shared<DialState>(executor);
  Deadline deadline(executor, options.limit, [st] {
    st->timedOut = true;
    st->stop();
  });
  auto onCancel = postOnCancel(ctx, executor, [st] {
    st->cancelled = true;
    st->stop();
  });

  std::vector<tcp::endpoint> endpoints = std::move(options.endpoints);
  Error err;
  if (endpoints.empty()) err = co_await resolve(*st, options.lookup ? *options.lookup : hostLookup(), hp, endpoints);
  if (!err) err = co_await connect(*st, endpoints);
  if (!err) detectDeadPeer(st->socket());
  if (!err && useTls) err = co_await handshake(*st, options.tls ? *options.tls : tlsClientContext(), hp.host);
  if (!err) {
    st->stream = useTls ? std::make_unique<NetStream>(std::move(st->tls))
                        : std::make_unique<NetStream>(std::move(st->plain));
    if (options.handshake) {
      err = co_await options.handshake(*st->stream);
      // A step that finished as the limit or a cancellation closed the connection still failed.
      if (!err && st->stopped()) err = Error::fromCode(st->stopCode({}));
    }
  }
  deadline.cancel();
  onCancel.reset();
  if (err && st->timedOut) {
    err = Error::fromCode(asio::error::timed_out, fmt::format("dial {}: i/o timeout", addr));
  }
  if (!err && ctx && ctx->cancelled()) err = aborted();
  if (err) {
    st->stop();
    co_return err;
  }
  out = std::move(st->stream);
  co_return Error{};
}

}  // namespace cv
