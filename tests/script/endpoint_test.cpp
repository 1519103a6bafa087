#include "script/endpoint.h"

#include "base/log.h"
#include "net/mempipe.h"
#include "script/script_fixture.h"
#include "script/script_processes.h"
#include "support/eventually.h"
#include "support/process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>

namespace cv {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using cvtest::ScopedEnv;
using namespace std::chrono_literals;
// Makes an operation return its error code as a value instead of throwing, so a broken connection
// can become nullopt or a plain comparison.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Response {
  int status = 0;
  std::string contentType;
  std::string body;
  bool keepAlive = false;
};

// A client connection to the script endpoint through an in-memory pipe, as
// the relay makes one.
class Client {
 public:
  Client() {
    auto [mine, theirs] = makeMemPipe(nextExecutor(), nextExecutor());
    pipe_ = mine;
    // The push runs on its own and the constructor does not wait for it; accepted() collects the
    // result.
    accepted_ = asio::co_spawn(nextExecutor(), runnerListener()->push(theirs), asio::use_future);
  }
  // get() empties the future, so this may be called once per client.
  bool accepted() { return accepted_.get(); }

  // Sends raw bytes (if any) and reads one response.
  std::optional<Response> exchange(std::string request) {
    // The coroutine runs on the pipe's executor while get() blocks the caller. Calling this from
    // that executor's own thread could therefore hang.
    return asio::co_spawn(
               pipe_->get_executor(),
               [this, request]() -> asio::awaitable<std::optional<Response>> {
                 // With an empty request this only reads, which fetches a further response to an
                 // earlier request.
                 if (!request.empty()) {
                   auto [wec, wn] = co_await asio::async_write(*pipe_, asio::buffer(request), tuple);
                   if (wec) co_return std::nullopt;
                 }
                 http::response<http::string_body> res;
                 // buffer_ is a member because a read may take in bytes of the next response, and
                 // the next exchange has to start with them.
                 auto [rec, rn] = co_await http::async_read(*pipe_, buffer_, res, tuple);
                 if (rec) co_return std::nullopt;
                 co_return Response{static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
                                    res.body(), res.keep_alive()};
               },
               asio::use_future)
        .get();
  }

  // As exchange(), but nothing when no response has come within `limit`;
  // the connection is closed then.
  std::optional<Response> exchangeWithin(std::string request, std::chrono::milliseconds limit) {
    auto pending = std::async(std::launch::async, [this, request] { return exchange(request); });
    if (pending.wait_for(limit) == std::future_status::ready) return pending.get();
    close();
    pending.get();
    return std::nullopt;
  }

  // Sends bytes and returns once the server has read them.
  bool send(std::string bytes) {
    return asio::co_spawn(
               pipe_->get_executor(),
               [this, bytes]() -> asio::awaitable<bool> {
                 auto [ec, n] = co_await asio::async_write(*pipe_, asio::buffer(bytes), tuple);
                 co_return !ec;
               },
               asio::use_future)
        .get();
  }

  // Whether the server closes the connection within `limit`.
  bool closedByServerWithin(std::chrono::milliseconds limit) {
    auto closed = std::async(std::launch::async, [this] { return closedByServer(); });
    if (closed.wait_for(limit) == std::future_status::ready) return closed.get();
    close();
    closed.get();
    return false;
  }

  // True when the server has closed the connection.
  bool closedByServer() {
    return asio::co_spawn(
               pipe_->get_executor(),
               [this]() -> asio::awaitable<bool> {
                 char c;
                 auto [ec, n] = co_await pipe_->async_read_some(asio::buffer(&c, 1), tuple);
                 // Only a clean end of stream counts. A byte that arrives or another error gives
                 // false, and the call blocks until one of these happens.
                 co_return ec == asio::error::eof;
               },
               asio::use_future)
        .get();
  }

  void close() { pipe_->close(); }

 private:
  std::shared_ptr<MemPipeEnd> pipe_;
  std::future<bool> accepted_;
  boost::beast::flat_buffer buffer_;
};

std::string post(const std::string& target, const std::string& body, const std::string& method = "POST",
                 const std::string& extra = "") {
  // Content-Length is sent even for an empty body. `extra` must consist of whole header lines,
  // each with its own line break.
  return method + " " + target + " HTTP/1.1\r\nHost: runner\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string refusal(const std::string& error) {
  // The error text is inserted as it stands, so callers pass it already escaped for JSON.
  return "{\"exitCode\":-1,\"output\":\"\",\"error\":\"" + error + "\",\"timedOut\":false}\n";
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startScriptRunner());
    ASSERT_NE(runnerListener(), nullptr);
    // TMPDIR names this subfolder, so it has to exist before a script is written.
    std::filesystem::create_directories(dir.path() + "/tmp");
    setLogOutput(capture);
  }
  void TearDown() override {
    setLogOutput(stderrAndRingSink());
    // Runs after each test: a script file left behind by a run fails the test that caused it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/tmp"));
  }

  // Must stay ahead of tmpdir, whose initializer uses its path. Destruction goes in reverse, so
  // the variables are restored before the folder goes.
  cvtest::TempDir dir;
  ScopedEnv systemRoot{"SystemRoot", cvtest::scriptHostRoot()};
  ScopedEnv tmpdir{"TMPDIR", dir.path() + "/tmp"};
  std::shared_ptr<cvtest::LogCapture> capture = std::make_shared<cvtest::LogCapture>();
};

TEST_F(Endpoint, EveryReplyOnOneKeepAliveConnection) {
  const std::string usage = "POST JSON {script, engine, timeoutSeconds} required";
  const std::string wow = cvtest::scriptHostRoot() + "/SysWOW64/cscript.exe";
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {post("/execute", "", "GET"), 400, refusal(usage)},
      {post("/execute", R"({"script":"exit 0","engine":"vbs"})", "post"), 400, refusal(usage)},
      {post("/execute", "{"), 400, refusal(usage)},
      {post("/execute", ""), 400, refusal(usage)},
      {post("/execute", "[1]"), 400, refusal(usage)},
      {post("/execute", R"({"script":" \r\n\t ","engine":"vbs"})"), 400, refusal(usage)},
      {post("/execute", R"({"script":"exit 0","engine":"vbs","timeoutSeconds":"5"})"), 400, refusal(usage)},
      {post("/execute", R"({"script":"exit 0","engine":"vbs","timeoutSeconds":1.5})"), 400, refusal(usage)},
      {post("/execute", R"({"script":"exit 0","engine":7})"), 400, refusal(usage)},
      {post("/execute", R"({"script":"exit 0"})"), 400,
       refusal(R"(unknown engine \"\" (available: vbs, vbs32))")},
      {post("/execute", R"({"script":"exit 0","engine":"VBS"})"), 400,
       refusal(R"(unknown engine \"VBS\" (available: vbs, vbs32))")},
      {post("/execute", R"({"script":"exit 0","engine":"powershell"})"), 400,
       refusal(R"(unknown engine \"powershell\" (available: vbs, vbs32))")},
      {post("/execute", "{\"script\":\"exit 0\",\"engine\":\"" + std::string(1 << 20, 'e') + "\"}"), 400,
       refusal("unknown engine \\\"" + std::string(256, 'e') +
               "\\\" ... (cut, 1048576 bytes in all) (available: vbs, vbs32)")},
      {post("/execute", R"({"script":"exit 0","engine":"vbs32"})"), 501,
       refusal("engine \\\"vbs32\\\" unavailable: script host not found: " + wow)},
      {post("/execute?x=1", R"({"SCRIPT":"exit 3","Engine":"vbs","unknown":[1]} trailing)"), 200,
       "{\"exitCode\":3,\"output\":\"\",\"timedOut\":false}\n"},
      {post("/execute", "{\"script\":\"" + cvtest::printUTF16("a<b") + "\",\"engine\":\"vbs\"}"), 200,
       "{\"exitCode\":0,\"output\":\"a\\u003cb\",\"timedOut\":false}\n"},
  };
  Client client;
  ASSERT_TRUE(client.accepted());
  for (const auto& c : cases) {
    auto res = client.exchange(c.request);
    ASSERT_TRUE(res) << c.request;
    EXPECT_EQ(res->status, c.status) << c.request;
    EXPECT_EQ(res->contentType, "application/json") << c.request;
    EXPECT_EQ(res->body, c.body) << c.request;
    EXPECT_TRUE(res->keepAlive);
  }
  for (std::string path : {"/", "/execute/", "/Execute", "/other"}) {
    auto res = client.exchange(post(path, "{}"));
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n");
  }
}

TEST_F(Endpoint, AScriptFileThatCannotBeWrittenGets500) {
  // The runner was started in SetUp, so this takes effect only because TMPDIR is looked up for
  // each run. TearDown still checks the fixture's own folder.
  ScopedEnv env("TMPDIR", dir.path() + "/missing");
  Client client;
  ASSERT_TRUE(client.accepted());
  auto res = client.exchange(post("/execute", R"({"script":"exit 0","engine":"vbs"})"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, refusal("failed to write script: open " + dir.path() +
                               "/missing/cv-script-*.vbs: No such file or directory"));
}

TEST_F(Endpoint, ConnectionCloseAndMalformedRequestsEndTheConnection) {
  {
    Client client;
    ASSERT_TRUE(client.accepted());
    auto res = client.exchange(post("/nothing", "", "GET", "Connection: close\r\n"));
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->keepAlive);
    EXPECT_TRUE(client.closedByServer());
  }
  Client client;
  ASSERT_TRUE(client.accepted());
  // After bytes that do not parse there is no telling where a next request would begin, so the 400
  // is followed by a close.
  auto res = client.exchange("NOT A REQUEST\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(client.closedByServer());
}

// A body over 16 MiB is refused without being read: the answer comes from
// the declared length alone. (The loop refuses chunked bodies the same way
// once they pass the limit.)
TEST_F(Endpoint, BodiesOver16MiBGet413WithAScriptResult) {
  Client client;
  ASSERT_TRUE(client.accepted());
  // Declares 16,777,217 bytes, one over the limit, and sends none of them. A server that waited
  // for the body would leave this call hanging.
  auto res = client.exchange("POST /execute HTTP/1.1\r\nHost: runner\r\nContent-Length: " +
                             std::to_string((16u << 20) + 1) + "\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->contentType, "application/json");
  EXPECT_EQ(res->body, refusal("request body too large (the limit is 16 MiB)"));
  EXPECT_TRUE(client.closedByServer());
}

// Bodies being read hold at most 64 MiB at once: a request that would pass
// that is refused from its head, until a body being read goes away.
TEST_F(Endpoint, AtMost64MiBOfRequestBodiesAreReadAtOnce) {
  const std::string large = "POST /execute HTTP/1.1\r\nHost: runner\r\nContent-Length: " +
                            std::to_string((16u << 20) - 1) + "\r\n\r\n{\"script\":\"";
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 4; i++) {
    holders.push_back(std::make_unique<Client>());
    ASSERT_TRUE(holders.back()->accepted());
    ASSERT_TRUE(holders.back()->send(large));
  }
  const std::string small = post("/execute", R"({"script":"exit 0","engine":"vbs"})");
  {
    Client refused;
    ASSERT_TRUE(refused.accepted());
    auto res = refused.exchangeWithin(small, 20s);
    ASSERT_TRUE(res) << "no answer while four large bodies are read";
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->contentType, "application/json");
    EXPECT_EQ(res->body, refusal("too many request bodies at once (the limit is 64 MiB in all)"));
    EXPECT_TRUE(refused.closedByServerWithin(20s));
  }
  holders.front()->close();
  EXPECT_TRUE(cvtest::eventually(
      [&] {
        Client again;
        auto res = again.accepted() ? again.exchangeWithin(small, 20s) : std::nullopt;
        return res && res->status == 200;
      },
      20s));
}

// A body that stops arriving ends its connection: 10 s, and a second more for
// every 256 KiB it declares.
TEST_F(Endpoint, ABodyThatStopsArrivingEndsTheConnection) {
  Client client;
  ASSERT_TRUE(client.accepted());
  ASSERT_TRUE(client.send("POST /execute HTTP/1.1\r\nHost: runner\r\nContent-Length: 100\r\n\r\n{\"script\""));
  auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closedByServerWithin(60s));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 9s);
}

// Where no engine's program is found, a request to run a script is answered
// from its head, without its body, with why each engine cannot run.
TEST_F(Endpoint, WithoutAnEngineThatRunsTheHeadIsAnswered) {
  cvtest::TempDir empty;
  ScopedEnv root("SystemRoot", empty.path());
  Client client;
  ASSERT_TRUE(client.accepted());
  auto res = client.exchangeWithin("POST /execute HTTP/1.1\r\nHost: runner\r\nContent-Length: 1000\r\n\r\n", 20s);
  ASSERT_TRUE(res) << "the server waited for the body";
  EXPECT_EQ(res->status, 501);
  EXPECT_EQ(res->body, refusal("engine \\\"vbs\\\" unavailable: script host not found: " + empty.path() +
                               "/System32/cscript.exe; engine \\\"vbs32\\\" unavailable: script host not found: " +
                               empty.path() + "/SysWOW64/cscript.exe"));
  EXPECT_TRUE(client.closedByServerWithin(20s));
}

TEST_F(Endpoint, ExpectContinueIsAnswered) {
  Client client;
  ASSERT_TRUE(client.accepted());
  // The body goes out together with the headers, without waiting for the interim reply, so two
  // responses are due for one request.
  auto res = client.exchange(post("/execute", R"({"script":"exit 4","engine":"vbs"})", "POST",
                                  "Expect: 100-continue\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 100);
  // Sends nothing and reads the final response that follows the 100.
  res = client.exchange("");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"exitCode\":4,\"output\":\"\",\"timedOut\":false}\n");
}

TEST_F(Endpoint, ARequestThatGoesAwayKillsTheRun) {
  std::string self = dir.path() + "/self", child = dir.path() + "/child";
  // The shell records its own process id and that of a background child, then waits, so the test
  // can tell whether the whole process tree is ended and not just the shell.
  std::string script = "echo $$ > " + self + "; sleep 1000 & echo $! > " + child + "; wait";
  Client client;
  ASSERT_TRUE(client.accepted());
  // The 600-second limit is far longer than the test, so a timeout cannot be what ends the run.
  std::string body = "{\"script\":\"" + script + "\",\"engine\":\"vbs\",\"timeoutSeconds\":600}";
  // exchange() blocks until a reply or a failure, so it needs a thread of its own while this one
  // closes the pipe.
  auto pending = std::async(std::launch::async, [&] { return client.exchange(post("/execute", body)); });
  // Reading both ids first makes sure that the script is running before the connection is dropped.
  int selfPid = std::stoi(cvtest::waitForLine(self));
  int childPid = std::stoi(cvtest::waitForLine(child));
  client.close();
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(cvtest::waitGone(selfPid)) << selfPid;
  EXPECT_TRUE(cvtest::waitGone(childPid)) << childPid;
  // The log entry may come after the processes are gone, so it is polled for up to 200 x 20 ms = 4
  // seconds.
  for (int i = 0; i < 200 && capture->text().find("Script run finished: vbs (exit -1)\n") == std::string::npos; i++) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(capture->text().find("Script run finished: vbs (exit -1)\n"), std::string::npos) << capture->text();
}

TEST(ScriptRunner, EffectiveTargetsOfEachRun) {
  auto capture = std::make_shared<cvtest::LogCapture>();
  setLogOutput(capture);
  Config cfg;
  cfg.Targets = {{"db", "h:1"}};
  EXPECT_EQ(withScriptRunner(cfg).Targets, cfg.Targets);

  cfg.EnableScriptRunner = true;
  // A target named "runner" in the config wins over the built-in one, even with the runner
  // enabled.
  cfg.Targets["runner"] = "10.0.0.1:80";
  EXPECT_EQ(withScriptRunner(cfg).Targets, cfg.Targets);

  cfg.Targets.erase("runner");
  Config first = withScriptRunner(cfg);
  // Taken between the two calls, so that the comparison below shows the second call reusing the
  // listener.
  memListener* listener = runnerListener();
  ASSERT_NE(listener, nullptr);
  Config second = withScriptRunner(cfg);
  setLogOutput(stderrAndRingSink());
  EXPECT_EQ(runnerListener(), listener);  // started once
  auto expected = std::map<std::string, std::string>{{"db", "h:1"}, {"runner", "in-process script runner"}};
  EXPECT_EQ(first.Targets, expected);
  EXPECT_EQ(second.Targets, expected);
  // The runner's entry goes into the returned config; the one passed in still holds just "db".
  EXPECT_EQ(cfg.Targets.size(), 1u);
  std::string log = capture->text();
  // One line for each of the three situations above: disabled, overridden and enabled.
  for (const char* line :
       {"Script runner disabled (set enable_script_runner: true in config to allow the script:// protocol)\n",
        "config target \"runner\" overrides the built-in script runner; not starting it\n",
        "Script runner ENABLED \xE2\x80\x94 this gateway will execute scripts sent from corvellan (target "
        "\"runner\")\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace cv
