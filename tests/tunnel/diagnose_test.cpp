/*
 * Feeds made-up URLs, error values, HTTP statuses and close codes to the functions that word a
 * failed or lost gateway connection, and compares the sentences they return. An error here has a
 * text plus, optionally, a system code, a kind and a close code, and many rows make these disagree
 * to pin down which one decides. The path runs from the low-level checks (host and port of a URL,
 * key rejection, timeout) to the explanations built for a network error, a server response and a
 * closed connection. The expected strings are the user-facing wording itself, so a change of
 * wording has to be made here as well.
 */
#include "tunnel/diagnose.h"

#include "base/buildinfo.h"

#include "net/tls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace error = boost::asio::error;

// The text is given apart from the code, so a row can pair a code with a text that points
// elsewhere, such as `eof` with "connection reset".
Error code(boost::system::error_code ec, std::string text) { return Error::fromCode(ec, std::move(text)); }
// Takes the text that `fromCode` supplies itself, for checks whose expected result does not quote
// the error text.
Error code(boost::system::error_code ec) { return Error::fromCode(ec); }

// A URL without a port gets one from its scheme: 443 for wss and https, 80 for ws. A port that is
// present is kept, and an IPv6 host keeps its brackets so that the colon before the port stays
// unambiguous. Input from which no host can be read, including the empty string, comes back
// unchanged, so a message built from it still shows what the user typed.
TEST(ServerHostPort, Cases) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"wss://10.0.0.5/ws/tunnels", "10.0.0.5:443"},
      {"ws://10.0.0.5/ws/tunnels", "10.0.0.5:80"},
      {"wss://10.0.0.5:8443/ws/tunnels", "10.0.0.5:8443"},
      {"wss://[fd00::5]/ws/tunnels", "[fd00::5]:443"},
      {"wss://[fd00::5]:8443/ws/tunnels", "[fd00::5]:8443"},
      {"https://gw.example.test/ws/tunnels", "gw.example.test:443"},
      {"WS://gw.example.test/", "gw.example.test:80"},  // the scheme is compared after parsing
      {"", ""},
      {"/ws/tunnels", "/ws/tunnels"},
      {"gw.example.test:443", "gw.example.test:443"},  // a scheme without a host
      {"wss://gw example/%zz", "wss://gw example/%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(serverHostPort(c.url), c.want) << c.url;
}

// Rejection is recognised by the kind attached to the error, not by its wording.
TEST(KeyRejectedError, CarriesTextAndIsRecognisedWhenWrapped) {
  Error e = keyRejectedError("corvellan rejected the API key (HTTP 401).");
  EXPECT_EQ(e.text(), "corvellan rejected the API key (HTTP 401).");
  // The wrapper has a new text, yet the kind is found through it. A caller may therefore add
  // context such as the attempt number without losing the information that the key was refused.
  EXPECT_TRUE(Error::wrap("attempt 3: " + e.text(), e).hasKind(kKeyRejected));
  // The same sentence without the kind does not count, so code that reports a rejected key has to
  // build the error with `keyRejectedError`.
  EXPECT_FALSE(Error::make("corvellan rejected the API key (HTTP 401).").hasKind(kKeyRejected));
}

TEST(IsTimeout, Cases) {
  EXPECT_TRUE(isTimeout(code(error::timed_out)));
  // Beast has its own timeout code, separate from Asio's `timed_out`. Both have to count, and both
  // have to be found beneath a wrapper.
  EXPECT_TRUE(isTimeout(Error::wrap("read: timeout", code(boost::beast::error::timeout))));
  // Two layers of wrapping show that the search does not stop at the first cause.
  EXPECT_TRUE(isTimeout(Error::wrap("outer", Error::wrap("middle", code(error::timed_out)))));
  EXPECT_FALSE(isTimeout(code(error::connection_refused)));
  EXPECT_FALSE(isTimeout(Error::make("Connection timed out")));  // only the code counts, not the text
  // An empty `Error` stands for success and must not be taken for a timeout.
  EXPECT_FALSE(isTimeout(Error()));
}

// Every row of the explanation table, in both wordings, for db.local:5432.
TEST(ExplainNetworkError, Table) {
  // The host and the port are both quoted separately in some sentences below, so the function has
  // to split this value: "db.local" appears in the DNS texts and "port 5432" in the firewall text.
  const std::string hp = "db.local:5432";
  // Names ending in T hold the wording for a target, and the plain names hold the wording for the
  // gateway's server. The advice differs because a server is set by its URL, while a target may
  // just as well be given by IP address.
  const std::string dns =
      "Cannot find the server db.local (DNS lookup failed). Check the server URL and that this machine can resolve "
      "internet host names.";
  const std::string dnsT = "Cannot find the host db.local (DNS lookup failed). Check the spelling, or use the IP address.";
  // There is no T variant: both wordings share this sentence, as they do `noRoute`.
  const std::string mismatch =
      "The TLS certificate of db.local:5432 is not valid for \"db.local\". Use the host name the certificate is "
      "issued for, not an IP address or alias.";
  const std::string authority =
      "This machine does not trust the certificate presented for db.local:5432. For a self-hosted server with a "
      "private certificate, install its CA certificate on this machine. Otherwise a proxy that inspects TLS traffic is "
      "in between; ask IT to exempt db.local from TLS inspection.";
  const std::string authorityT =
      "This machine does not trust the TLS certificate of db.local:5432 (self-signed or private CA).";
  const std::string noTls =
      "db.local:5432 does not speak TLS. If the server has no TLS, use ws:// (or http://) instead of wss:// in the "
      "server URL, or check the port.";
  const std::string noTlsT =
      "db.local:5432 does not speak TLS. Use a plain scheme (for example http:// instead of https://) in the "
      "connection URL, or check the port.";
  // There is no server counterpart. For a server, a plain end of stream falls through to the
  // general "Cannot connect to" sentence, which quotes the error text.
  const std::string eofT =
      "db.local:5432 closed the connection during setup. If the connection URL uses TLS (https, rediss, ftps), the "
      "target probably does not speak TLS on this port; use the plain scheme or the TLS port.";
  const std::string refused = "db.local:5432 refused the connection. Check the server URL and port.";
  const std::string refusedT =
      "Nothing accepts connections on db.local:5432 (connection refused). Check the port and that the service is "
      "running.";
  const std::string noAnswer =
      "No answer from db.local:5432. A firewall probably blocks outbound connections to port 5432. Ask IT to allow "
      "outbound HTTPS/WSS to db.local.";
  const std::string noAnswerT =
      "No answer from db.local:5432. A firewall between this machine and the target probably blocks the port, or the "
      "address is wrong.";
  const std::string noRoute =
      "This machine has no network route to db.local:5432. Check the address and the network or VPN connection.";
  // Server wording for a reset or a bad WebSocket handshake. It blames a proxy or firewall,
  // whereas the target wording below merely states that the connection was closed.
  const std::string cut =
      "The connection to db.local:5432 was cut during setup. A proxy or firewall may block WebSocket connections. Ask "
      "IT to allow outbound WSS to db.local.";
  const std::string cutT = "db.local:5432 closed the connection during setup.";

  // One and the same SSL error lies under the three TLS rows. Neither its code nor its text tells
  // them apart, so those rows pass only if the kind put on top of it decides.
  Error sslFailure = code(boost::system::error_code(1, error::get_ssl_category()), "ssl failure");
  // `server` is the sentence expected when the last argument is true, `target` the one for false.
  // The order of the checks matters where a row fits several of them: "dns wrapped" says "refused"
  // in its text but has a DNS code, and DNS wins. Rows made with `Error::make` have no code, so
  // there the words of the message have to be recognised, as in "actively refused it".
  struct Case {
    const char* name;
    Error err;
    std::string server, target;
  } cases[] = {
      {"dns", code(error::host_not_found, "dial tcp: lookup db.local: Host not found (authoritative)"), dns, dnsT},
      {"dns try again", code(error::host_not_found_try_again), dns, dnsT},
      {"dns service", code(error::service_not_found), dns, dnsT},
      {"dns wrapped", Error::wrap("outer: refused", code(error::no_data)), dns, dnsT},
      {"name mismatch", Error::ofKind(kCertNameMismatch, "tls: mismatch", sslFailure), mismatch, mismatch},
      {"unknown authority", Error::ofKind(kCertUnknownAuthority, "tls: self-signed", sslFailure), authority,
       authorityT},
      {"record header", Error::ofKind(kTlsRecordHeader, "tls: first record", sslFailure), noTls, noTlsT},
      {"eof", code(error::eof, "tls handshake: End of file"), "Cannot connect to db.local:5432: tls handshake: End of file",
       eofT},
      {"truncated", code(boost::asio::ssl::error::stream_truncated, "tls handshake: stream truncated"),
       "Cannot connect to db.local:5432: tls handshake: stream truncated", eofT},
      {"eof reset", code(error::eof, "connection reset"), cut, eofT},  // test 5 comes before test 9
      {"refused", code(error::connection_refused, "dial tcp 10.0.0.5:5432: Connection refused"), refused, refusedT},
      {"refused text", Error::make("No connection could be made because the target machine actively refused it."),
       refused, refusedT},
      {"timed out", code(error::timed_out, "dial tcp 10.0.0.5:5432: Connection timed out"), noAnswer, noAnswerT},
      {"beast timeout", Error::wrap("read: The socket was closed due to a timeout", code(boost::beast::error::timeout)),
       noAnswer, noAnswerT},
      {"did not properly respond", Error::make("the connected party did not properly respond after a period of time"),
       noAnswer, noAnswerT},
      {"network unreachable", code(error::network_unreachable), noRoute, noRoute},
      {"no route", code(error::host_unreachable), noRoute, noRoute},
      {"reset", code(error::connection_reset), cut, cutT},
      {"bad handshake", Error::ofKind(kBadHandshake, "websocket: bad handshake"), cut, cutT},
      {"other", Error::make("something odd"), "Cannot connect to db.local:5432: something odd",
       "Cannot connect to db.local:5432: something odd"},
  };
  // Each error is explained twice, so a row shows in one place where the two wordings part. The
  // row name is printed on failure because several rows expect the same sentence.
  for (const auto& c : cases) {
    EXPECT_EQ(explainNetworkError(hp, c.err, true), c.server) << c.name;
    EXPECT_EQ(explainNetworkError(hp, c.err, false), c.target) << c.name;
  }
}

TEST(ExplainNetworkError, HostPartOfOddAddresses) {
  // Choosing a DNS error brings the bare host into the sentence. It is shown without the brackets
  // that the address needs in front of a port.
  Error dns = code(error::host_not_found);
  EXPECT_EQ(explainNetworkError("[fd00::5]:443", dns, false),
            "Cannot find the host fd00::5 (DNS lookup failed). Check the spelling, or use the IP address.");
  // Not host:port: the host and the port are empty.
  EXPECT_EQ(explainNetworkError("db.local", code(error::timed_out), true),
            "No answer from db.local. A firewall probably blocks outbound connections to port . Ask IT to allow "
            "outbound HTTPS/WSS to .");
}

// Runs the coroutine on one of the program's executors and blocks the test thread in `get()` until
// it finishes. An exception from the coroutine would be rethrown there and fail the test. The text
// "bad status" appears in none of the full sentences expected below, because with a status present
// the status decides.
std::string explainStatus(const std::string& url, int status) {
  return boost::asio::co_spawn(nextExecutor(), explainServerError(url, Error::make("bad status"), status),
                               boost::asio::use_future)
      .get();
}

TEST(ExplainServerError, HttpStatus) {
  const std::string url = "wss://10.0.0.5/ws/tunnels";
  // The sentence opens with the same words as the text in the `KeyRejectedError` test and then
  // adds what to check. Neither this answer nor the one for 403 names the server, since in both
  // cases the key is at issue and not the address.
  EXPECT_EQ(explainStatus(url, 401),
            "corvellan rejected the API key (HTTP 401). Check that you copied the whole key, that it was not deleted, "
            "and that it belongs to the right organization and server.");
  EXPECT_EQ(explainStatus(url, 403),
            "The API key is valid but may not open gateway connections (HTTP 403). Use a key with full access, or with "
            "the \"API & CLI: Write\" permission.");
  // The example address is taken from `defaultServerURL`, so this expectation follows the constant
  // if it changes.
  EXPECT_EQ(explainStatus(url, 404),
            std::string("10.0.0.5:443 has no gateway endpoint at this address (HTTP 404). The server URL must end in "
                        "/ws/tunnels, for example ") +
                defaultServerURL + ".");
  // 500 stands for a status without a sentence of its own. The number is put into the general
  // answer, as the 502 below shows too.
  EXPECT_EQ(explainStatus(url, 500),
            "10.0.0.5:443 answered HTTP 500 instead of accepting the gateway connection. Check the server URL. A proxy "
            "or firewall between this machine and corvellan can also cause this.");
  // The first 33 characters reach up to and including the space after "502". That is enough to
  // check that the explicit port and the brackets survive, without repeating the general sentence.
  EXPECT_EQ(explainStatus("ws://[fd00::5]:8080/x", 502).substr(0, 33), "[fd00::5]:8080 answered HTTP 502 ");
}

TEST(ExplainServerError, WithoutResponseExplainsTheNetworkError) {
  auto text = boost::asio::co_spawn(nextExecutor(),
                                    explainServerError("wss://10.0.0.5/ws/tunnels",
                                                       code(error::connection_refused), std::nullopt),
                                    boost::asio::use_future)
                  .get();
  EXPECT_EQ(text, "10.0.0.5:443 refused the connection. Check the server URL and port.");
}

TEST(ExplainClosed, Cases) {
  const std::string restart =
      "corvellan is restarting (for example during an update). The gateway reconnects automatically.";
  // The tunnel ID is the first argument of `explainClosed`, placed between quotes.
  const std::string replaced =
      "corvellan closed the connection. This happens when another gateway connects with the same tunnel ID "
      "\"site-a\". Give each gateway its own tunnel ID.";
  // The 60 seconds are part of the fixed text. The timeout row passes a connection time of 5 s and
  // still expects this sentence.
  const std::string keepalive =
      "No keepalive from corvellan for 60 seconds. The network, a proxy, or a firewall may cut long-lived "
      "connections.";
  // The last argument is the close code. 1000 has no sentence of its own, so this error ends in
  // the general "lost after" text although its kind is the same as for 1012 and 1005.
  Error closed1000 = Error::ofKind(kWebSocketClosed, "websocket: close 1000 (normal)", {}, 1000);
  Error eof = code(error::eof, "End of file");
  // The duration is rounded to whole seconds before it is split: 1.5 s gives 2s, 89.4 s gives 89 s
  // and so 1m29s, and 0.4 s gives 0s. Once a larger unit is present the smaller ones are written
  // even when zero, as in 1h0m0s. Hours do not turn into days: 26h3m and 499 ms stay 26h3m0s.
  struct Case {
    const char* name;
    Error err;
    std::chrono::nanoseconds connectedFor;
    std::string want;
  } cases[] = {
      {"1012", Error::ofKind(kWebSocketClosed, "websocket: close 1012", {}, 1012), 5s, restart},
      {"1005", Error::ofKind(kWebSocketClosed, "websocket: close 1005 (no status)", {}, 1005), 5s, replaced},
      {"1005 wrapped", Error::wrap("read: x", Error::ofKind(kWebSocketClosed, "x", {}, 1005)), 5s, replaced},
      {"timeout", Error::wrap("read: timed out", code(error::timed_out)), 5s, keepalive},
      {"other close code", closed1000, 5s, "Connection to corvellan lost after 5s: websocket: close 1000 (normal)"},
      {"1.5s", eof, 1500ms, "Connection to corvellan lost after 2s: End of file"},
      {"89.4s", eof, 89400ms, "Connection to corvellan lost after 1m29s: End of file"},
      {"3600s", eof, 3600s, "Connection to corvellan lost after 1h0m0s: End of file"},
      {"0.4s", eof, 400ms, "Connection to corvellan lost after 0s: End of file"},
      {"26h3m", eof, 26h + 3min + 499ms, "Connection to corvellan lost after 26h3m0s: End of file"},
  };
  for (const auto& c : cases) EXPECT_EQ(explainClosed("site-a", c.err, c.connectedFor), c.want) << c.name;
}

}  // namespace
}  // namespace cv
