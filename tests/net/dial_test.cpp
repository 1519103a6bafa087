// dialTarget and the explanations against real loopback peers: refused ports,
// TLS servers with generated certificates, peers that do not speak TLS or hang
// up, a listener that never answers, a name that cannot resolve, and a lookup
// that never answers.
#include "tunnel/diagnose.h"

#include "base/buildinfo.h"
#include "net/stalled_lookup.h"
#include "net/tls.h"
#include "support/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace ssl = asio::ssl;
// With this token an operation returns its error code as the first element instead of throwing,
// which is why the coroutines below unpack [ec, n] and test ec themselves.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// Runs a coroutine on a fresh strand and waits for its result.
template <typename F>
auto run(F f) {
  auto result = asio::co_spawn(nextExecutor(), std::move(f), asio::use_future);
  if (result.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();  // it still refers to this test's objects
  }
  return result.get();
}

// --- certificates ---------------------------------------------------------

struct KeyCert {
  // Both hold OpenSSL objects with the matching free functions as deleters, set in makeCert, so
  // copies of a KeyCert share one key and one certificate.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

// Returns void because ASSERT_NE needs that; a failed assertion leaves this function alone, and
// makeCert carries on without the extension.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `altName` is empty, otherwise a server certificate for `altName`
// ("IP:127.0.0.1", "DNS:other.test"); self-signed when `issuer` is null.
KeyCert makeCert(const std::string& altName, const KeyCert* issuer) {
  KeyCert kc;
  kc.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  kc.cert.reset(X509_new(), X509_free);
  X509* x = kc.cert.get();
  // The counter runs on over the whole process, so two certificates of the same issuer get
  // different serial numbers.
  static long serial = 1;
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, kc.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(altName.empty() ? "Test CA" : "test server"), -1,
                             -1, 0);
  X509* signer = issuer ? issuer->cert.get() : x;
  // The issuer name has to equal the signer's subject for a chain to be found. For a self-signed
  // certificate that is its own subject, which therefore must be set first.
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (altName.empty()) {
    // Verification accepts a certificate as the signer of others when it is marked CA:TRUE, and a
    // key usage, where present, must include keyCertSign.
    addExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, signer, NID_subject_alt_name, altName);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, issuer ? issuer->key.get() : kc.key.get(), EVP_sha256());
  return kc;
}

std::shared_ptr<ssl::context> serverContext(const KeyCert& kc) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // Both calls take their own reference, so a temporary KeyCert may be passed in.
  SSL_CTX_use_certificate(ctx->native_handle(), kc.cert.get());
  SSL_CTX_use_PrivateKey(ctx->native_handle(), kc.key.get());
  return ctx;
}

std::unique_ptr<ssl::context> clientContextTrusting(const KeyCert& ca) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  // The store of a new context starts out empty and gets just this CA, so the system's trusted
  // roots play no part.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), ca.cert.get());
  return ctx;
}

// --- loopback peers -------------------------------------------------------

template <typename Stream>
asio::awaitable<void> echo(Stream& s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), tok);
    if (wec) co_return;
  }
}

asio::awaitable<void> plainEcho(tcp::socket s) { co_await echo(s); }

// The context is passed by value so that it lives as long as the coroutine, even after the Peer
// that bound it is gone.
asio::awaitable<void> tlsEcho(std::shared_ptr<ssl::context> ctx, tcp::socket s) {
  ssl::stream<tcp::socket> tls(std::move(s), *ctx);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, tok);
  if (!ec) co_await echo(tls);
}

// Reads the client's first bytes, optionally answers, then ends its side
// cleanly and waits for the client to go.
asio::awaitable<void> answerThenHangUp(std::string answer, tcp::socket s) {
  char buf[4096];
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
  if (!answer.empty()) co_await asio::async_write(s, asio::buffer(answer), tok);
  // Ending the sending side alone gives the client a clean end of stream. Closing with unread
  // input could reset the connection and lose the answer, so the loop below reads until the client
  // goes; ec now holds the result of the shutdown.
  s.shutdown(tcp::socket::shutdown_send, ec);
  while (!ec) std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), tok);
}

// A listener on 127.0.0.1 with a free port. Without a handler it never
// accepts, so connections complete in the backlog and then hear nothing.
class Peer {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket)>;

  explicit Peer(Serve serve = nullptr)
      : strand_(nextExecutor()),
        acceptor_(std::make_shared<tcp::acceptor>(strand_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    if (serve) {
      asio::co_spawn(strand_, acceptLoop(acceptor_, std::move(serve), served_), [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "the peer's accept loop failed";
      });
    }
  }
  // Waits for the connections it serves to end too: one still running when
  // the process exits would be torn down with the I/O threads, after the
  // TLS library has cleaned up.
  ~Peer() {
    std::promise<void> closed;
    asio::post(strand_, [&] {
      acceptor_->close();
      closed.set_value();
    });
    closed.get_future().wait();
    std::unique_lock lock(served_->mutex);
    EXPECT_TRUE(served_->ended.wait_for(lock, 20s, [&] { return served_->running == 0; }))
        << served_->running << " connections still served";
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port()); }
  std::string addrAs(const std::string& host) const {
    return host + ":" + std::to_string(acceptor_->local_endpoint().port());
  }

 private:
  struct Served {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Serve serve,
                                          std::shared_ptr<Served> served) {
    for (;;) {
      auto [ec, s] = co_await acceptor->async_accept(tok);
      if (ec) co_return;
      std::lock_guard lock(served->mutex);
      ++served->running;
      asio::co_spawn(acceptor->get_executor(), serve(std::move(s)), [served](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "a served connection failed";
        std::lock_guard lock(served->mutex);
        --served->running;
        served->ended.notify_all();
      });
    }
  }

  asio::any_io_executor strand_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
};

// An address where nothing listens.
std::string closedPort() { return "127.0.0.1:" + std::to_string(cvtest::closedLoopbackPort()); }

Error dial(const std::string& addr, bool useTls, DialOptions options = {}, std::shared_ptr<CancelScope> ctx = nullptr) {
  return run([&]() -> asio::awaitable<Error> {
    std::unique_ptr<NetStream> conn;
    Error err = co_await dialTarget(ctx, addr, useTls, conn, options);
    // The rule for dialTarget's callers: a connection comes back exactly when there is no error.
    EXPECT_EQ(static_cast<bool>(err), conn == nullptr);
    if (conn) conn->close();
    co_return err;
  });
}

// Dials, sends `message` and reads the echo back.
std::string roundTrip(const std::string& addr, bool useTls, DialOptions options, const std::string& message) {
  return run([&]() -> asio::awaitable<std::string> {
    std::unique_ptr<NetStream> conn;
    Error err = co_await dialTarget(nullptr, addr, useTls, conn, options);
    if (err) co_return "dial failed: " + err.text();
    EXPECT_EQ(conn->isTls(), useTls);
    boost::system::error_code ec;
    co_await conn->writeAll(asio::buffer(message), ec);
    std::string got(message.size(), '\0');
    size_t have = 0;
    while (!ec && have < got.size()) {
      // readSome may deliver part of the message, so reads go on until the full length is back or
      // an error ends the loop.
      have += co_await conn->readSome(asio::buffer(got.data() + have, got.size() - have), ec);
    }
    conn->close();
    // Closing a connection that is already closed must be harmless.
    conn->close();
    if (ec) co_return "echo failed: " + ec.message();
    co_return got;
  });
}

// --- tests ----------------------------------------------------------------

TEST(DialTarget, PlainConnectionCarriesBytesBothWays) {
  Peer peer(plainEcho);
  EXPECT_EQ(roundTrip(peer.addr(), false, {}, "hello target"), "hello target");
}

TEST(DialTarget, TlsConnectionToATrustedServerCarriesBytesBothWays) {
  KeyCert ca = makeCert("", nullptr);
  KeyCert leaf = makeCert("IP:127.0.0.1,DNS:localhost", &ca);
  Peer peer(std::bind_front(tlsEcho, serverContext(leaf)));
  auto client = clientContextTrusting(ca);
  EXPECT_EQ(roundTrip(peer.addr(), true, {.tls = client.get()}, "over tls"), "over tls");
  EXPECT_EQ(roundTrip(peer.addrAs("localhost"), true, {.tls = client.get()}, "by name"), "by name");
}

// Sends `text` over TLS, then ends with close_notify or by closing the TCP connection alone.
asio::awaitable<void> tlsSendThenEnd(std::shared_ptr<ssl::context> ctx, std::string text, bool closeNotify,
                                     tcp::socket s) {
  ssl::stream<tcp::socket> tls(std::move(s), *ctx);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, tok);
  if (ec) co_return;
  co_await asio::async_write(tls, asio::buffer(text), tok);
  // Sends close_notify and waits for the client's; without this step the client sees the TCP
  // stream stop with no end at the TLS level.
  if (closeNotify) co_await tls.async_shutdown(tok);
  boost::system::error_code ignored;
  tls.next_layer().close(ignored);
}

TEST(DialTarget, TlsReadsTellAClosingPeerFromACutConnection) {
  KeyCert ca = makeCert("", nullptr);
  auto server = serverContext(makeCert("IP:127.0.0.1", &ca));
  auto client = clientContextTrusting(ca);
  for (bool closeNotify : {true, false}) {
    Peer peer(std::bind_front(tlsSendThenEnd, server, std::string(100000, 'z'), closeNotify));
    auto [got, ec] = run([&]() -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
      std::unique_ptr<NetStream> conn;
      DialOptions options{.tls = client.get()};
      Error err = co_await dialTarget(nullptr, peer.addr(), true, conn, options);
      EXPECT_FALSE(err) << err.text();
      std::string got;
      boost::system::error_code ec;
      char buf[40000];
      while (conn && !ec) got.append(buf, co_await conn->readSome(asio::buffer(buf), ec));
      co_return std::make_pair(got, ec);
    });
    EXPECT_EQ(got, std::string(100000, 'z')) << "close_notify=" << closeNotify;
    // The data arrives whole in both runs, so the error code alone tells them apart: a plain end
    // of file after a cut connection would make a truncated transfer look complete.
    EXPECT_EQ(ec, closeNotify ? boost::system::error_code(asio::error::eof)
                              : boost::system::error_code(ssl::error::stream_truncated))
        << ec.message();
  }
}

TEST(DialTarget, TlsWritesOfManyBuffersArriveWholeAndInOrder) {
  KeyCert ca = makeCert("", nullptr);
  Peer peer(std::bind_front(tlsEcho, serverContext(makeCert("IP:127.0.0.1", &ca))));
  auto client = clientContextTrusting(ca);
  // Sixteen pieces of odd sizes, well above what one send takes at once.
  std::string sent;
  for (int i = 0; i < 16; i++) {
    // Sizes run from 70001 to 70001 + 4099 * 15 = 131486 bytes, 1611896 in all. The value of a
    // byte depends on the piece and the place in it, so swapped pieces show up.
    std::string piece(70001 + 4099 * i, '\0');
    for (size_t j = 0; j < piece.size(); j++) piece[j] = static_cast<char>(i * 31 + j * 7);
    sent += piece;
  }
  auto [echoed, written] = run([&]() -> asio::awaitable<std::pair<std::string, size_t>> {
    std::unique_ptr<NetStream> conn;
    DialOptions options{.tls = client.get()};
    Error err = co_await dialTarget(nullptr, peer.addr(), true, conn, options);
    EXPECT_FALSE(err) << err.text();
    if (!conn) co_return std::make_pair(std::string(), size_t{0});
    std::vector<asio::const_buffer> pieces;
    // `at` moves by the size of the current piece before i is counted up: 0, 70001, 144101 and so
    // on. Swapping the two steps in the comma expression would give wrong offsets from the second
    // piece on.
    for (size_t at = 0, i = 0; i < 16; at += 70001 + 4099 * i, i++) {
      pieces.push_back(asio::buffer(sent.data() + at, 70001 + 4099 * i));
    }
    // The echo is read while the write goes on: the peer sends back as it reads.
    std::string back(sent.size(), '\0');
    size_t have = 0, written = 0;
    auto reader = [&]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      while (!ec && have < back.size()) have += co_await conn->readSome(asio::buffer(back.data() + have, back.size() - have), ec);
    };
    auto writer = [&]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      written = co_await conn->writeAll(std::span<asio::const_buffer>(pieces), ec);
      EXPECT_FALSE(ec) << ec.message();
    };
    using namespace asio::experimental::awaitable_operators;
    // Both halves must run together: the peer stops reading while its echo cannot be sent, so a
    // write of 1.6 MB with nobody reading could fill the socket buffers and hang. The lambdas have
    // to stay in scope until both are done, because their coroutines use the captures.
    co_await (reader() && writer());
    back.resize(have);
    co_return std::make_pair(back, written);
  });
  EXPECT_EQ(written, sent.size());
  EXPECT_TRUE(echoed == sent) << echoed.size() << " of " << sent.size() << " bytes came back";
}

// The dead-peer options of a dialled connection, read back from its socket.
struct DeadPeerOptions {
  int keepAlive = -1, idle = -1, interval = -1, count = -1, userTimeoutMs = -1;
};

DeadPeerOptions dialledOptions(const std::string& addr, bool useTls, DialOptions options) {
  return run([&]() -> asio::awaitable<DeadPeerOptions> {
    std::unique_ptr<NetStream> conn;
    Error err = co_await dialTarget(nullptr, addr, useTls, conn, options);
    EXPECT_FALSE(err) << err.text();
    DeadPeerOptions o;
    if (!conn) co_return o;
    // Asking the kernel through the connection's own descriptor shows the values in force on the
    // socket, and it has to happen before close() gives the descriptor up.
    auto get = [fd = conn->socket().native_handle()](int level, int name, int& value) {
      socklen_t len = sizeof value;
      EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << name;
    };
    get(SOL_SOCKET, SO_KEEPALIVE, o.keepAlive);
    get(IPPROTO_TCP, TCP_KEEPIDLE, o.idle);
    get(IPPROTO_TCP, TCP_KEEPINTVL, o.interval);
    get(IPPROTO_TCP, TCP_KEEPCNT, o.count);
    get(IPPROTO_TCP, TCP_USER_TIMEOUT, o.userTimeoutMs);
    conn->close();
    co_return o;
  });
}

TEST(DialTarget, DialledConnectionsFindADeadPeerWithinAboutTwoMinutes) {
  KeyCert ca = makeCert("", nullptr);
  Peer tlsPeer(std::bind_front(tlsEcho, serverContext(makeCert("IP:127.0.0.1", &ca))));
  Peer plainPeer(plainEcho);
  auto client = clientContextTrusting(ca);
  for (bool useTls : {false, true}) {
    DeadPeerOptions o = dialledOptions(useTls ? tlsPeer.addr() : plainPeer.addr(), useTls, {.tls = client.get()});
    EXPECT_EQ(o.keepAlive, 1) << "tls=" << useTls;
    // An idle connection: silence, then unanswered probes.
    int idleSeconds = o.idle + o.interval * o.count;
    EXPECT_GE(o.count, 2) << "one lost probe must not end a live connection";
    // The kernel gives up on an idle peer after idle + interval * count: with 60, 15 and 4, for
    // example, 60 + 15 * 4 = 120 s, which lies inside the range.
    EXPECT_TRUE(idleSeconds >= 60 && idleSeconds <= 130) << idleSeconds << " s, tls=" << useTls;
    // A connection with sent data that is never acknowledged.
    EXPECT_TRUE(o.userTimeoutMs >= 60000 && o.userTimeoutMs <= 130000) << o.userTimeoutMs << " ms, tls=" << useTls;
  }
}

TEST(DialTarget, RefusedPort) {
  std::string addr = closedPort();
  Error err = dial(addr, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys(), asio::error::connection_refused);
  EXPECT_EQ(err.text(), "dial tcp " + addr + ": Connection refused");
  // The last argument chooses the wording: false speaks of a target service, true of the gateway's
  // server and its URL.
  EXPECT_EQ(explainNetworkError(addr, err, false),
            "Nothing accepts connections on " + addr +
                " (connection refused). Check the port and that the service is running.");
  EXPECT_EQ(explainNetworkError(addr, err, true), addr + " refused the connection. Check the server URL and port.");
}

TEST(DialTarget, SelfSignedCertificateIsAnUnknownAuthority) {
  Peer peer(std::bind_front(tlsEcho, serverContext(makeCert("IP:127.0.0.1", nullptr))));
  Error err = dial(peer.addr(), true);  // the system's trusted roots
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.hasKind(kCertUnknownAuthority)) << err.text();
  EXPECT_EQ(explainNetworkError(peer.addr(), err, false),
            "This machine does not trust the TLS certificate of " + peer.addr() + " (self-signed or private CA).");
}

TEST(DialTarget, CertificateForAnotherNameIsANameMismatch) {
  KeyCert ca = makeCert("", nullptr);
  // The client trusts this CA, so the chain itself is in order and the name is left as the reason
  // to refuse.
  Peer peer(std::bind_front(tlsEcho, serverContext(makeCert("DNS:other.test", &ca))));
  auto client = clientContextTrusting(ca);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    std::string addr = peer.addrAs(host);
    Error err = dial(addr, true, {.tls = client.get()});
    ASSERT_TRUE(err) << host;
    EXPECT_TRUE(err.hasKind(kCertNameMismatch)) << err.text();
    EXPECT_EQ(explainNetworkError(addr, err, false),
              "The TLS certificate of " + addr + " is not valid for \"" + host +
                  "\". Use the host name the certificate is issued for, not an IP address or alias.");
  }
}

TEST(DialTarget, HttpAnswerToTlsIsARecordHeaderError) {
  // The peer waits for the client's first TLS bytes and answers in plain text; "HTTP/" cannot be
  // read as a TLS record header, and that case has its own error kind.
  Peer peer(std::bind_front(answerThenHangUp, std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")));
  Error err = dial(peer.addr(), true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.hasKind(kTlsRecordHeader)) << err.text();
  EXPECT_EQ(explainNetworkError(peer.addr(), err, true),
            peer.addr() +
                " does not speak TLS. If the server has no TLS, use ws:// (or http://) instead of wss:// in the server "
                "URL, or check the port.");
}

TEST(DialTarget, HangUpDuringTlsSetupIsEndOfStream) {
  // With an empty answer the peer hangs up after the client's first bytes, so the stream ends
  // before any TLS reply.
  Peer peer(std::bind_front(answerThenHangUp, std::string()));
  Error err = dial(peer.addr(), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(explainNetworkError(peer.addr(), err, false),
            peer.addr() +
                " closed the connection during setup. If the connection URL uses TLS (https, rediss, ftps), the target "
                "probably does not speak TLS on this port; use the plain scheme or the TLS port.");
  // The server wording never blames TLS on the target's port.
  EXPECT_EQ(explainNetworkError(peer.addr(), err, true), "Cannot connect to " + peer.addr() + ": " + err.text());
}

TEST(DialTarget, UnknownNameIsADnsFailure) {
  Error err = dial("nosuch.invalid:443", true);
  ASSERT_TRUE(err);
  // The prefix alone is compared, since the rest is the resolver's message, which differs between
  // systems.
  EXPECT_TRUE(err.text().starts_with("dial tcp: lookup nosuch.invalid: ")) << err.text();
  EXPECT_EQ(explainNetworkError("nosuch.invalid:443", err, true),
            "Cannot find the server nosuch.invalid (DNS lookup failed). Check the server URL and that this machine can "
            "resolve internet host names.");
}

TEST(DialTarget, MalformedAddress) {
  Error err = dial("127.0.0.1", false);
  EXPECT_EQ(err.text(), "dial tcp: address 127.0.0.1: missing port in address");
}

TEST(DialTarget, TimeLimitEndsAHandshakeThatNeverCompletes) {
  // The kernel completes the TCP connection from the backlog, so the 200 ms run out while the
  // client waits for a TLS reply.
  Peer silent;
  Error err = dial(silent.addr(), true, {.limit = 200ms});
  ASSERT_TRUE(err);
  EXPECT_TRUE(isTimeout(err)) << err.text();
  EXPECT_EQ(explainNetworkError(silent.addr(), err, false),
            "No answer from " + silent.addr() +
                ". A firewall between this machine and the target probably blocks the port, or the address is wrong.");
}

TEST(DialTarget, CancellingTheScopeAbortsTheDial) {
  Peer silent;
  auto scope = std::make_shared<CancelScope>();
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([scope] {
    // Gives the dial time to reach the TLS handshake, which this peer leaves unanswered, before it
    // is cancelled.
    std::this_thread::sleep_for(100ms);
    scope->cancel();
  });
  Error err = dial(silent.addr(), true, {}, scope);
  // Joined before the first ASSERT: leaving the test with a joinable std::thread would end the
  // process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys(), asio::error::operation_aborted) << err.text();
  EXPECT_FALSE(isTimeout(err));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A scope cancelled beforehand ends the dial before it starts.
  Error again = dial(silent.addr(), false, {}, scope);
  // The plain port would accept at once, so a success here would show that the cancelled scope was
  // ignored.
  EXPECT_EQ(again.sys(), asio::error::operation_aborted) << again.text();
}

// A lookup that never answers holds up neither the limit nor a cancellation.
TEST(DialTarget, StalledLookupEndsAtTheLimitOrCancellationAtOnce) {
  StalledLookup stalled;
  auto started = std::chrono::steady_clock::now();
  Error err = dial("slow.test:443", true, {.limit = 300ms, .lookup = &stalled.lookup});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(isTimeout(err)) << err.text();
  EXPECT_EQ(err.text(), "dial slow.test:443: i/o timeout");

  auto scope = std::make_shared<CancelScope>();
  std::thread canceller([&] {
    // Waits for the second lookup, as the dial above made the first, so the cancellation falls
    // inside the lookup and not before it.
    if (stalled.waitStarted(2)) scope->cancel();
  });
  started = std::chrono::steady_clock::now();
  err = dial("slow.test:443", false, {.lookup = &stalled.lookup}, scope);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(err.sys(), asio::error::operation_aborted) << err.text();
  EXPECT_EQ(err.text(), "dial tcp: lookup slow.test: Operation canceled");
}

TEST(ServerReachable, AcceptingPortAndClosedPort) {
  Peer peer(plainEcho);
  // plainEcho knows nothing of WebSocket, so for ws: it is enough that the port accepts.
  EXPECT_TRUE(run([&] { return serverReachable("ws://" + peer.addr() + "/ws/tunnels", peer.addr()); }));
  std::string closed = closedPort();
  EXPECT_FALSE(run([&] { return serverReachable("ws://" + closed + "/ws/tunnels", closed); }));
  // wss: needs the TLS handshake too, which a plain peer cannot complete.
  Peer plain(std::bind_front(answerThenHangUp, std::string("HTTP/1.1 400 Bad Request\r\n\r\n")));
  EXPECT_FALSE(run([&] { return serverReachable("wss://" + plain.addr() + "/ws/tunnels", plain.addr()); }));
}

TEST(ExplainServerError, TimedOutHandshakeTellsASilentServerFromAnUnreachableOne) {
  // Made by hand and used for both cases, so the difference between the two explanations has to
  // come from the address itself: one port accepts connections, the other does not.
  Error timedOut = Error::fromCode(asio::error::timed_out, "websocket handshake: Connection timed out");
  Peer peer(plainEcho);
  std::string url = "ws://" + peer.addr() + "/ws/tunnels";
  EXPECT_EQ(run([&] { return explainServerError(url, timedOut, std::nullopt); }),
            peer.addr() +
                " accepts connections but did not answer the gateway handshake. Check that the server URL ends in "
                "/ws/tunnels, for example " +
                defaultServerURL + ". A proxy that blocks WebSocket connections can also cause this.");

  std::string closed = closedPort();
  std::string closedUrl = "ws://" + closed + "/ws/tunnels";
  EXPECT_EQ(run([&] { return explainServerError(closedUrl, timedOut, std::nullopt); }),
            "No answer from " + closed + ". A firewall probably blocks outbound connections to port " +
                closed.substr(closed.find(':') + 1) + ". Ask IT to allow outbound HTTPS/WSS to 127.0.0.1.");
}

}  // namespace
}  // namespace cv
