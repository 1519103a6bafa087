#include "tunnel/diagnose.h"

#include "base/buildinfo.h"
#include "base/text.h"
#include "base/url.h"
#include "net/lookup.h"
#include "net/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

namespace cv {

namespace {

namespace ssl = asio::ssl;
using boost::system::error_code;

constexpr const char* kGatewayPath = "/ws/tunnels";

// Calls `test` with every system code in the chain, outermost first; true
// when one of them passes.
template <typename Test>
bool anyCode(const Error& err, Test test) {
  // An Error tests true while it holds a failure, so the loop stops at the empty end of the chain.
  for (const Error* e = &err; *e; e = &e->cause()) {
    error_code ec = e->sys();
    if (!ec) return false;  // nothing further down either
    if (test(ec)) return true;
  }
  return false;
}

bool isDnsFailure(const Error& err) {
  return anyCode(err, isLookupFailure);
}

// A plain TCP close gives eof; a TLS peer that goes away without the closing TLS message gives
// stream_truncated. Both count as the same ending.
bool isEndOfStream(const Error& err) {
  return anyCode(err, [](const error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
  });
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string portOf(const std::string& hostPort) {
  HostPort hp;
  // splitHostPort returns an Error, true on failure, so the empty string is for input that cannot
  // be split; "db:5432" gives "5432".
  return splitHostPort(hostPort, hp) ? std::string() : hp.port;
}

// The nearest whole second, halfway values away from zero.
std::chrono::nanoseconds roundToSecond(std::chrono::nanoseconds d) {
  constexpr int64_t second = 1'000'000'000;
  int64_t n = d.count();
  int64_t q = n / second;
  int64_t r = n % second;
  // Division truncates toward zero, so r has the sign of d: 1.5 s gives q = 1 and r = 0.5 s and
  // becomes 2 s, and -1.5 s becomes -2 s. The test on q prevents overflow: at the largest count q
  // is 9223372036, and one more second would not fit in int64.
  if (r >= second / 2 && q < INT64_MAX / second) q++;
  if (r <= -second / 2 && q > INT64_MIN / second) q--;
  return std::chrono::nanoseconds(q * second);
}

}  // namespace

// Callers recognise a refused key by this kind, so the text can be reworded freely.
Error keyRejectedError(std::string text) { return Error::ofKind(kKeyRejected, std::move(text)); }

std::string serverHostPort(const std::string& serverURL) {
  Url u;
  // Without a usable host the URL itself is returned, so the message still shows what was
  // configured.
  if (parseUrl(serverURL, u) || u.host.empty()) return serverURL;
  if (!u.port().empty()) return u.host;
  return joinHostPort(u.hostname(), u.scheme == "ws" ? "80" : "443");
}

std::string cleartextKeyWarning(const std::string& serverURL) {
  Url u;
  // The host is tested without its port. A URL that cannot be parsed also gives an empty result,
  // so empty does not prove that the key travels encrypted.
  if (parseUrl(serverURL, u) || (u.scheme != "ws" && u.scheme != "http") || isLoopbackHost(u.hostname())) return "";
  return fmt::format("the API key is sent unencrypted to {}.", serverHostPort(serverURL));
}

bool isTimeout(const Error& err) {
  return anyCode(err, [](const error_code& ec) {
    // std::errc::timed_out is a portable condition that matches the platform's own timeout code;
    // Beast's stream timeout is a separate code and needs the second test.
    return ec == std::errc::timed_out || ec == boost::beast::error::timeout;
  });
}

// The first match wins, so the order matters: DNS, certificate and TLS failures are tested by code
// or kind before any search for words, which could also occur in a host name within the text.
std::string explainNetworkError(const std::string& hostPort, const Error& err, bool toCorvellan) {
  HostPort hp;
  std::string host = splitHostPort(hostPort, hp) ? std::string() : hp.host;
  std::string lower = toLower(err.text());

  if (isDnsFailure(err)) {
    return toCorvellan ? fmt::format("Cannot find the server {} (DNS lookup failed). Check the server URL and that this "
                                     "machine can resolve internet host names.",
                                     host)
                       : fmt::format("Cannot find the host {} (DNS lookup failed). Check the spelling, or use the IP "
                                     "address.",
                                     host);
  }
  if (err.hasKind(kCertNameMismatch)) {
    return fmt::format("The TLS certificate of {} is not valid for {}. Use the host name the certificate is issued for, "
                       "not an IP address or alias.",
                       hostPort, quote(host));
  }
  if (err.hasKind(kCertUnknownAuthority)) {
    return toCorvellan
               ? fmt::format("This machine does not trust the certificate presented for {}. For a self-hosted server "
                             "with a private certificate, install its CA certificate on this machine. Otherwise a proxy "
                             "that inspects TLS traffic is in between; ask IT to exempt {} from TLS inspection.",
                             hostPort, host)
               : fmt::format("This machine does not trust the TLS certificate of {} (self-signed or private CA).",
                             hostPort);
  }
  if (err.hasKind(kTlsRecordHeader)) {
    return toCorvellan ? fmt::format("{} does not speak TLS. If the server has no TLS, use ws:// (or http://) instead "
                                     "of wss:// in the server URL, or check the port.",
                                     hostPort)
                       : fmt::format("{} does not speak TLS. Use a plain scheme (for example http:// instead of "
                                     "https://) in the connection URL, or check the port.",
                                     hostPort);
  }
  // Only for targets, where a missing TLS listener is a likely cause; a server that ends the
  // stream goes on to the tests below.
  if (!toCorvellan && isEndOfStream(err)) {
    return fmt::format("{} closed the connection during setup. If the connection URL uses TLS (https, rediss, ftps), "
                       "the target probably does not speak TLS on this port; use the plain scheme or the TLS port.",
                       hostPort);
  }
  if (contains(lower, "refused")) {
    return toCorvellan ? fmt::format("{} refused the connection. Check the server URL and port.", hostPort)
                       : fmt::format("Nothing accepts connections on {} (connection refused). Check the port and that "
                                     "the service is running.",
                                     hostPort);
  }
  // Windows words a connect timeout as "did not properly respond"; the text search catches it
  // where the chain carries no timeout code.
  if (isTimeout(err) || contains(lower, "did not properly respond")) {
    return toCorvellan ? fmt::format("No answer from {}. A firewall probably blocks outbound connections to port {}. "
                                     "Ask IT to allow outbound HTTPS/WSS to {}.",
                                     hostPort, portOf(hostPort), host)
                       : fmt::format("No answer from {}. A firewall between this machine and the target probably "
                                     "blocks the port, or the address is wrong.",
                                     hostPort);
  }
  if (contains(lower, "unreachable") || contains(lower, "no route")) {
    return fmt::format("This machine has no network route to {}. Check the address and the network or VPN connection.",
                       hostPort);
  }
  // When explainServerError is the caller, answers with an HTTP status have already been dealt
  // with, so a bad handshake that gets here came without one.
  if (contains(lower, "reset") || err.hasKind(kBadHandshake)) {
    return toCorvellan ? fmt::format("The connection to {} was cut during setup. A proxy or firewall may block "
                                     "WebSocket connections. Ask IT to allow outbound WSS to {}.",
                                     hostPort, host)
                       : fmt::format("{} closed the connection during setup.", hostPort);
  }
  return fmt::format("Cannot connect to {}: {}", hostPort, errorText(err));
}

// The parameters are taken by value because the coroutine may suspend in the dial below; its frame
// then keeps them alive, which references to a caller's temporaries would not.
asio::awaitable<std::string> explainServerError(std::string serverURL, Error err, std::optional<int> httpStatus) {
  std::string hostPort = serverHostPort(serverURL);
  // A status proves that the host was found and answered, so err is not looked at in this branch.
  if (httpStatus) {
    switch (*httpStatus) {
      case 401:
        co_return "corvellan rejected the API key (HTTP 401). Check that you copied the whole key, that it was not "
                  "deleted, and that it belongs to the right organization and server.";
      case 403:
        co_return "The API key is valid but may not open gateway connections (HTTP 403). Use a key with full access, "
                  "or with the \"API & CLI: Write\" permission.";
      case 404:
        co_return fmt::format("{} has no gateway endpoint at this address (HTTP 404). The server URL must end in {}, "
                              "for example {}.",
                              hostPort, kGatewayPath, defaultServerURL);
      default:
        co_return fmt::format("{} answered HTTP {} instead of accepting the gateway connection. Check the server URL. "
                              "A proxy or firewall between this machine and corvellan can also cause this.",
                              hostPort, *httpStatus);
    }
  }
  // A timeout alone does not tell a silent port from a silent handshake. If the second dial
  // succeeds, only the handshake hangs; if it fails, its own error is dropped and the first one is
  // explained below. The order of the && keeps the extra dial, and its wait, to timeouts.
  if (isTimeout(err) && co_await serverReachable(serverURL, hostPort)) {
    co_return fmt::format("{} accepts connections but did not answer the gateway handshake. Check that the server URL "
                          "ends in {}, for example {}. A proxy that blocks WebSocket connections can also cause this.",
                          hostPort, kGatewayPath, defaultServerURL);
  }
  co_return explainNetworkError(hostPort, err, true);
}

std::string explainClosed(const std::string& tunnelID, const Error& err, std::chrono::nanoseconds connectedFor) {
  // 1012 is the WebSocket close code for a service restart; 1005 stands for a close frame that
  // carried no code. Other codes fall through to the tests below.
  if (Error closed = err.findKind(kWebSocketClosed)) {
    if (closed.code() == 1012) {
      return "corvellan is restarting (for example during an update). The gateway reconnects automatically.";
    }
    if (closed.code() == 1005) {
      return fmt::format("corvellan closed the connection. This happens when another gateway connects with the same "
                         "tunnel ID {}. Give each gateway its own tunnel ID.",
                         quote(tunnelID));
    }
  }
  if (isTimeout(err)) {
    // The 60 seconds are fixed text that repeats the default readLimit of ControlTimings (60000
    // ms); a new default needs a new text here.
    return "No keepalive from corvellan for 60 seconds. The network, a proxy, or a firewall may cut long-lived "
           "connections.";
  }
  // Rounded before formatting: a connection of 89.6 s is shown as one of 90 s.
  return fmt::format("Connection to corvellan lost after {}: {}", durationText(roundToSecond(connectedFor)),
                     errorText(err));
}

asio::awaitable<bool> serverReachable(std::string serverURL, std::string hostPort) {
  // The 5-second limit ends the attempt long before the dial's own 30 seconds.
  std::unique_ptr<NetStream> conn;
  DialOptions options{.tls = nullptr, .limit = std::chrono::seconds(5)};
  Error err = co_await dialTarget(nullptr, hostPort, startsWith(serverURL, "wss:"), conn, std::move(options));
  // Any dial error counts as unreachable, a failed TLS handshake included; the caller does not
  // learn the reason.
  if (err) co_return false;
  conn->close();
  co_return true;
}

}  // namespace cv
