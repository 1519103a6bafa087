// The cloud simulator, driven by a Beast WebSocket client that plays the gateway.
#include "cloudsim/cloudsim.h"
#include "cloudsim/testcerts.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// An upper bound for waits that normally end much sooner, so a generous value costs time only when
// a test fails.
constexpr cvsim::Millis kWait = 5s;
// The newline belongs to the message: the tests compare what the simulator recorded with this
// exact text.
const std::string kRegister = "{\"type\":\"register\",\"tunnelId\":\"site-a\",\"targets\":[{\"name\":\"db\"}]}\n";

using PlainNext = beast::tcp_stream;
using TlsNext = beast::ssl_stream<beast::tcp_stream>;

// Outcome of one dial. A refused upgrade still fills status and body, while a failed TLS handshake
// leaves status at 0 because no HTTP answer was read.
struct Dial {
  error_code ec;
  unsigned status = 0;
  std::string body;
};

struct Received {
  error_code ec;
  std::string data;
  bool binary = false;
};

// Without a request ID the headers make a control connection; with one, the simulator pairs the
// connection with the tunnel opened under that ID.
cvsim::Headers gatewayHeaders(const std::string& requestId = {}, const std::string& key = "demo-key") {
  cvsim::Headers h = {{"X-Tunnel-Id", "site-a"}, {"Authorization", "Bearer " + key}};
  if (!requestId.empty()) h.emplace_back("X-Request-Id", requestId);
  return h;
}

// One WebSocket connection as the gateway makes it. Every call blocks for at
// most `timeout`.
template <class Next = PlainNext>
class FakeGateway {
 public:
  FakeGateway() requires std::is_same_v<Next, PlainNext> : ws_(ioc_) {}
  // TLS that trusts only `caFile` ("" trusts nothing) and checks the name 127.0.0.1.
  explicit FakeGateway(const std::string& caFile) requires std::is_same_v<Next, TlsNext> : ws_(ioc_, tls_) {
    if (!caFile.empty()) tls_.load_verify_file(caFile);
    // OpenSSL copies the verify mode when the stream is created, so it is set on the existing
    // stream; the CA store stays shared with the context and can be filled afterwards.
    ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
    ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  }

  Dial dial(int port, const cvsim::Headers& headers) {
    Dial d;
    // Beast calls this while a read is in progress, so a pong that has arrived is counted only
    // once the test reads.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongs++;
    });
    // The decorator runs later, during the handshake, and therefore keeps its own copy of the
    // headers.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    run([&](auto done) { lowest().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done); });
    // TLS has to be up before the upgrade request can be sent over it.
    if constexpr (std::is_same_v<Next, TlsNext>) {
      d.ec = run([&](auto done) { ws_.next_layer().async_handshake(asio::ssl::stream_base::client, done); });
      if (d.ec) return d;
    }
    websocket::response_type res;
    // Beast fills `res` even when the server declines the upgrade, which is how a test sees a 401
    // and its body next to the error.
    d.ec = run([&](auto done) { ws_.async_handshake(res, "127.0.0.1", "/ws/tunnels", done); });
    d.status = res.result_int();
    d.body = res.body();
    return d;
  }

  error_code send(const std::string& data, bool binary = false) {
    // The text or binary choice sticks to the stream until changed, so it is set again for every
    // message.
    ws_.binary(binary);
    return run([&](auto done) { ws_.async_write(asio::buffer(data), done); });
  }

  Received read() {
    Received r;
    beast::flat_buffer buf;
    // Completes with one whole message. Ping, pong and close frames that arrive before it are
    // handled inside the same read.
    r.ec = run([&](auto done) { ws_.async_read(buf, done); });
    r.data = beast::buffers_to_string(buf.data());
    r.binary = ws_.got_binary();
    return r;
  }

  error_code ping() {
    return run([&](auto done) { ws_.async_ping({}, done); });
  }

  error_code close(int code) {
    // The operation sends the close frame and then waits for the peer's, so success means that the
    // server answered the close.
    return run([&](auto done) { ws_.async_close(websocket::close_reason(static_cast<uint16_t>(code)), done); });
  }

  // The code from the close frame the peer sent; 0 when that frame carried none.
  int closeCode() const { return ws_.reason().code; }

  cvsim::Millis timeout = kWait;
  int pongs = 0;

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws_); }

  // Starts one asynchronous operation and runs it to its end.
  template <class Start>
  error_code run(Start start) {
    error_code result;
    // The deadline belongs to the TCP stream under the TLS and WebSocket layers and covers
    // operations started after this call, so it is set before `start`.
    lowest().expires_after(timeout);
    start([&result](error_code ec, auto&&...) { result = ec; });
    // The previous run() left the context stopped for lack of work; without restart() the next
    // run() would return at once and the operation would not complete.
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // The context and the TLS settings are declared before ws_ because its constructor uses them,
  // and members are built in declaration order.
  asio::io_context ioc_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  websocket::stream<Next> ws_;
};

// A gateway whose control connection is registered.
struct Registered {
  // Uses EXPECT checks because the fatal ASSERT ones return a value-less `return`, which a
  // constructor does not allow in GoogleTest; a failure here is reported but the test goes on.
  explicit Registered(cvsim::CloudSim& sim) {
    Dial d = gw.dial(sim.port(), gatewayHeaders());
    EXPECT_FALSE(d.ec) << d.ec.message();
    EXPECT_FALSE(gw.send(kRegister));
    EXPECT_TRUE(sim.waitForRegister(kWait));
  }
  FakeGateway<> gw;
};

// The exact bytes expected from the simulator, key order and newline included. Arguments are
// inserted without JSON escaping, so they must not contain quotes or backslashes.
std::string openTunnelText(const std::string& target, const std::string& id, bool tls) {
  return "{\"type\":\"open_tunnel\",\"tunnelId\":\"site-a\",\"target\":\"" + target + "\",\"requestId\":\"" + id +
         "\",\"useTls\":" + (tls ? "true" : "false") + "}\n";
}

class CloudSimTest : public ::testing::Test {
 protected:
  // start() returns an error value, so false means success. A failure here keeps the test body
  // from running.
  void SetUp() override { ASSERT_FALSE(sim.start()); }
  cvsim::CloudSim sim;
};

TEST_F(CloudSimTest, UpgradeNeedsTheApiKey) {
  struct Case {
    cvsim::Headers headers;
    unsigned status;
  } cases[] = {
      {{{"X-Tunnel-ID", "site-a"}}, 401},
      {gatewayHeaders({}, "wrong-key"), 401},
      {gatewayHeaders(), 101},
  };
  for (const auto& c : cases) {
    FakeGateway<> gw;
    Dial d = gw.dial(sim.port(), c.headers);
    EXPECT_EQ(d.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(d.body, "invalid API key\n");
    }
  }
  // Refused upgrades are recorded as well, in order of arrival, so three dials give three records.
  auto records = sim.controls();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].status, 401);
  EXPECT_EQ(records[2].status, 101);
  EXPECT_EQ(cvsim::headerValue(records[2].headers, "x-tunnel-id"), "site-a");
  EXPECT_EQ(sim.url(), "ws://127.0.0.1:" + std::to_string(sim.port()) + "/ws/tunnels");
}

TEST_F(CloudSimTest, RecordsRegisterAndAnswersPings) {
  Registered g(sim);
  EXPECT_EQ(sim.waitForRegister(kWait), kRegister);

  ASSERT_FALSE(g.gw.send("{\"type\":\"ping\"}\n"));
  EXPECT_EQ(g.gw.read().data, "{\"type\":\"pong\"}\n");
  ASSERT_TRUE(sim.sendPing());
  EXPECT_EQ(g.gw.read().data, "{\"type\":\"ping\"}\n");

  // A ping frame is counted, and answered (the pong arrives before the next message).
  ASSERT_FALSE(g.gw.ping());
  ASSERT_FALSE(g.gw.send("after the ping frame"));
  // Frames of one connection arrive in order, so once this message is recorded the ping frame
  // before it has been handled too.
  ASSERT_TRUE(sim.waitForMessage([](const std::string& m) { return m == "after the ping frame"; }, kWait));
  ASSERT_TRUE(sim.sendPing());
  // The message itself does not matter: reading up to it makes the client process the pong that
  // was sent earlier.
  g.gw.read();
  EXPECT_EQ(g.gw.pongs, 1);

  auto r = sim.controls().at(0);
  EXPECT_EQ(r.registerMessage, kRegister);
  EXPECT_EQ(r.pingFrames, 1);
  EXPECT_EQ(r.messages, (std::vector<std::string>{kRegister, "{\"type\":\"ping\"}\n", "after the ping frame"}));
}

TEST_F(CloudSimTest, OpenTunnelMessages) {
  // An empty ID tells the caller that no open_tunnel message went out.
  EXPECT_EQ(sim.openTunnel("db", false), "") << "no gateway registered yet";
  Registered g(sim);
  std::string first = sim.openTunnel("db", false);
  std::string second = sim.openTunnel("web", true);
  EXPECT_NE(first, second);
  // Both messages were sent before the first read, so this also checks that they keep their order.
  EXPECT_EQ(g.gw.read().data, openTunnelText("db", first, false));
  EXPECT_EQ(g.gw.read().data, openTunnelText("web", second, true));
}

TEST_F(CloudSimTest, DataConnectionIsPairedByRequestId) {
  Registered g(sim);
  std::string id = sim.openTunnel("db", false);
  FakeGateway<> data;
  ASSERT_FALSE(data.dial(sim.port(), gatewayHeaders(id)).ec);
  cvsim::Peer peer = sim.waitForData(id, kWait);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer.header("X-Request-ID"), id);

  ASSERT_FALSE(data.send("from the target", true));
  auto m = peer.read(kWait);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, "from the target");

  peer.sendBinary("to the target");
  Received r = data.read();
  EXPECT_TRUE(r.binary);
  EXPECT_EQ(r.data, "to the target");

  ASSERT_FALSE(data.close(1000));
  // The client's close returns after the closing handshake; the simulator's side is waited for
  // separately before its close code is read.
  ASSERT_TRUE(peer.waitEnded(kWait));
  EXPECT_EQ(peer.closeCode(), 1000);
  EXPECT_EQ(sim.controls().size(), 1u) << "data connections are not control attempts";
}

TEST_F(CloudSimTest, AttemptsAreUsedInOrder) {
  // The list is used up one entry per dial: the first two are refused, and the third finds it
  // empty and is accepted.
  sim.setControlAttempts({cvsim::Attempt::reject(401), cvsim::Attempt::reject(500, "down\n")});
  Dial d[3];
  for (auto& one : d) {
    FakeGateway<> gw;
    one = gw.dial(sim.port(), gatewayHeaders());
  }
  EXPECT_EQ(d[0].status, 401u);
  EXPECT_EQ(d[0].body, "401 Unauthorized\n");
  EXPECT_EQ(d[1].status, 500u);
  EXPECT_EQ(d[1].body, "down\n");
  EXPECT_FALSE(d[2].ec) << "accepted once the list is used up";
  auto records = sim.controls();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].status, 500);
  // Two attempts may fall on the same clock tick, so equal times are allowed.
  EXPECT_LE(records[0].at, records[1].at);
}

TEST_F(CloudSimTest, MisbehavesAfterRegister) {
  using Then = cvsim::Attempt::Then;
  // A close ends the read with error::closed and a code to compare, where 0 stands for a close
  // frame without one. A cut gives some other error.
  struct Case {
    cvsim::Attempt attempt;
    bool closeFrame;
    int code;
  } cases[] = {
      {cvsim::Attempt::acceptThen(Then::close, 4001), true, 4001},
      {cvsim::Attempt::acceptThen(Then::close, 1012), true, 1012},
      {cvsim::Attempt::acceptThen(Then::close, 0), true, 0},
      {cvsim::Attempt::acceptThen(Then::cut), false, 0},
      {cvsim::Attempt::acceptThen(Then::cutMidFrame), false, 0},
  };
  std::vector<cvsim::Attempt> attempts;
  for (const auto& c : cases) attempts.push_back(c.attempt);
  sim.setControlAttempts(attempts);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    // Each round takes the next attempt from the list, and the connection goes away at the end of
    // the round.
    Registered g(sim);
    Received r = g.gw.read();
    EXPECT_EQ(r.ec == websocket::error::closed, cases[i].closeFrame) << r.ec.message();
    // A timeout would mean that the server left the connection open instead of ending it.
    EXPECT_NE(r.ec, beast::error::timeout);
    if (cases[i].closeFrame) {
      EXPECT_EQ(g.gw.closeCode(), cases[i].code);
    }
  }
}

TEST_F(CloudSimTest, NeverAnsweringAndGoingSilent) {
  sim.setControlAttempts({cvsim::Attempt::noAnswer()});
  FakeGateway<> unanswered;
  // The timeout is the expected result here, so it is shortened to keep the test quick.
  unanswered.timeout = 300ms;
  EXPECT_EQ(unanswered.dial(sim.port(), gatewayHeaders()).ec, beast::error::timeout);
  // The attempt is recorded although no HTTP status was sent for it, hence the 0.
  EXPECT_EQ(sim.controls().at(0).status, 0);

  Registered g(sim);
  sim.control().goSilent();
  g.gw.timeout = 300ms;
  // Sending succeeds even to a silent server, since it only needs the bytes to be written; the
  // missing pong shows in the read below.
  ASSERT_FALSE(g.gw.ping());
  EXPECT_EQ(g.gw.read().ec, beast::error::timeout);
  EXPECT_EQ(g.gw.pongs, 0) << "a silent server answers no ping frame";
}

TEST(CloudSimExpose, RelaysTcpClientsThroughTheDataConnection) {
  std::mutex mu;
  std::vector<std::string> lines;
  cvsim::Options opt;
  opt.exposeTargets = true;
  // The callback may run on a thread other than the test's, so the lines are guarded. They are
  // declared before the simulator and so outlive it.
  opt.log = [&](const std::string& line) {
    std::lock_guard l(mu);
    lines.push_back(line);
  };
  cvsim::CloudSim sim;
  ASSERT_FALSE(sim.start(opt));
  Registered g(sim);
  int port = sim.waitForExposed("db", kWait);
  ASSERT_NE(port, 0);
  {
    std::lock_guard l(mu);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "target db: connect to 127.0.0.1:" + std::to_string(port)),
              lines.end());
  }

  asio::io_context ioc;
  tcp::socket client(ioc);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Written before any data connection exists: the simulator has to hold these bytes until the
  // gateway dials back with the request ID.
  asio::write(client, asio::buffer(std::string("hello")));

  Received open = g.gw.read();
  // 13 is the length of the searched text `"requestId":"`, so idAt points at the first character
  // of the ID, which runs to the next quote.
  auto idAt = open.data.find("\"requestId\":\"") + 13;
  std::string id = open.data.substr(idAt, open.data.find('"', idAt) - idAt);
  EXPECT_EQ(open.data, openTunnelText("db", id, false));
  FakeGateway<> data;
  ASSERT_FALSE(data.dial(sim.port(), gatewayHeaders(id)).ec);
  Received first = data.read();
  EXPECT_TRUE(first.binary);
  EXPECT_EQ(first.data, "hello");

  // Many messages, in order and complete, towards the client.
  constexpr int kChunks = 64;
  std::string sent;
  std::string got(kChunks * 32768, '\0');
  error_code readError;
  // 64 chunks of 32768 bytes make 2 MiB. Reading on a second thread keeps full socket buffers from
  // stalling the sends.
  std::thread reader([&] { asio::read(client, asio::buffer(got), readError); });
  for (int i = 0; i < kChunks; i++) {
    std::string chunk(32768, static_cast<char>('a' + i % 26));
    // The fill letter repeats after 26 chunks; the chunk number in the first byte tells chunk 0
    // from chunk 26 if they are swapped.
    chunk[0] = static_cast<char>(i);
    EXPECT_FALSE(data.send(chunk, true));
    sent += chunk;
  }
  reader.join();
  EXPECT_FALSE(readError) << readError.message();
  // Compared as a bool so that a failure does not print two strings of 2 MiB.
  EXPECT_TRUE(got == sent);

  ASSERT_FALSE(data.close(1000));
  char byte;
  error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the client sees the tunnel end";
}

TEST(CloudSimTls, ServesWssWithTheGeneratedCa) {
  // The random suffix keeps runs at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("cloudsim-test-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  cvsim::TestCertificates certs;
  ASSERT_FALSE(cvsim::makeTestCertificates(dir.string(), certs));
  {
    cvsim::Options opt;
    opt.tlsCertFile = certs.certFile;
    opt.tlsKeyFile = certs.keyFile;
    cvsim::CloudSim sim;
    ASSERT_FALSE(sim.start(opt));
    // rfind with position 0 can match only at the start, which makes this a prefix check; the port
    // varies.
    EXPECT_EQ(sim.url().rfind("wss://127.0.0.1:", 0), 0u);

    FakeGateway<TlsNext> trusting(certs.caFile);
    Dial d = trusting.dial(sim.port(), gatewayHeaders());
    ASSERT_FALSE(d.ec) << d.ec.message();
    ASSERT_FALSE(trusting.send(kRegister));
    EXPECT_EQ(sim.waitForRegister(kWait), kRegister);

    FakeGateway<TlsNext> distrusting("");
    // The error category shows that the handshake itself failed, and not the TCP connection or the
    // time limit.
    EXPECT_EQ(distrusting.dial(sim.port(), gatewayHeaders()).ec.category(), asio::error::get_ssl_category());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
