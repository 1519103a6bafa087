// SQL Server Browser queries: which TCP port a named instance listens on.
#include "base/text.h"
#include "base/url.h"
#include "net/lookup.h"
#include "tunnel/sqlbrowser.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace cv {

using boost::system::error_code;
using udp = asio::ip::udp;

namespace {

// Failures come back as an error code beside the result instead of as an exception, so each await
// here has to check it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kResolveLimit = std::chrono::seconds(3);

// One query's outcome; hostPort stays empty when err is set.
struct Answer {
  std::string hostPort;
  Error err;
};

}  // namespace

// One shared marker object: resolveSQLInstance tests for it with is() to tell silence from an
// answer that carries its own explanation.
const Error& errNoSQLBrowserAnswer() {
  static const Error err = Error::make("no SQL Server Browser answer");
  return err;
}

// Splits the text after the 3-byte header into name;value pairs and takes the first "tcp" pair.
// `port` is written only on success.
Error parseSSRPInstancePort(std::string_view response, std::string_view instance, std::string& port) {
  if (response.size() < 3 || static_cast<unsigned char>(response[0]) != 0x05) {
    return Error::make(
        fmt::format("SQL Server Browser sent an answer for instance {} that is not a valid SQL Browser response", instance));
  }
  // The length is little-endian: bytes 0x2C 0x01 mean 300. substr stops at the end of the
  // datagram, so a length larger than what arrived is harmless.
  size_t size = static_cast<unsigned char>(response[1]) | (static_cast<unsigned char>(response[2]) << 8);
  std::string_view data = response.substr(3, size);
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t semi = data.find(';', start);
    fields.push_back(data.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // Stepping by two looks at names only, so an instance that is itself called "tcp" is not
  // mistaken for the port entry. In "InstanceName;TCP;tcp;1433" the match is at index 2 and its
  // value at index 3.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (!equalFold(fields[i], "tcp")) continue;
    std::string_view value = fields[i + 1];
    unsigned long n = 0;
    // Checked before stoul, which would accept a leading space or sign and ignore trailing text,
    // reading "1433x" as 1433.
    bool digits = !value.empty() && value.size() <= 10;
    for (char c : value) {
      if (c < '0' || c > '9') digits = false;
    }
    if (digits) n = std::stoul(std::string(value));
    if (!digits || n < 1 || n > 65535) {
      return Error::make(fmt::format("SQL Server Browser reported TCP port {} for instance {}, which is not a valid port",
                                     quote(value), instance));
    }
    port = std::to_string(n);
    return {};
  }
  return Error::make(fmt::format(
      "instance {} does not listen on TCP. Enable TCP/IP for it in SQL Server Configuration Manager and restart the "
      "SQL Server service",
      instance));
}

asio::awaitable<Error> querySQLBrowser(std::shared_ptr<CancelScope> ctx, std::string ip, std::string instance,
                                       std::string& port) {
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) co_return errNoSQLBrowserAnswer();
  auto socket = std::make_shared<udp::socket>(executor);
  socket->open(address.is_v4() ? udp::v4() : udp::v6(), ec);
  if (ec) co_return errNoSQLBrowserAnswer();
  socket->connect(udp::endpoint(address, 1434), ec);
  if (ec) co_return errNoSQLBrowserAnswer();
  auto reg = postOnCancel(ctx, executor, [socket] {
    error_code ignored;
    socket->close(ignored);
  });

  std::string request;
  request.reserve(instance.size() + 2);
  request.push_back('\x04');
  request += instance;
  request.push_back('\0');
  auto [sec, sent] = co_await socket->async_send(asio::buffer(request), tuple);
  if (sec) co_return errNoSQLBrowserAnswer();

  // Only the first 4096 bytes of the answer count, but it is received
  // whole: on Windows a datagram larger than the buffer fails the receive
  // (under Wine such an answer ended the program in the I/O loop), where
  // Linux cuts it silently.
  constexpr size_t kAnswerBytesRead = 4096;
  std::vector<char> buffer(65536);
  auto [rec, n] = co_await socket->async_receive(asio::buffer(buffer), tuple);
  if (rec) co_return errNoSQLBrowserAnswer();
  co_return parseSSRPInstancePort(std::string_view(buffer.data(), std::min(n, kAnswerBytesRead)), instance, port);
}

asio::awaitable<Error> resolveSQLInstance(std::shared_ptr<CancelScope> ctx, std::string host, std::string instance,
                                          std::string& hostPort, HostLookup* lookup) {
  auto executor = co_await asio::this_coro::executor;
  // One limit covers the host lookup and the queries together: a lookup that takes 2 seconds
  // leaves 1 for the answers.
  LimitedScope limit(ctx, executor, kResolveLimit);
  auto scope = limit.scope();

  HostLookup::Endpoints endpoints;
  error_code lec = co_await (lookup ? *lookup : hostLookup()).resolve(scope, host, "", endpoints);
  if (lec || scope->cancelled()) {
    // A lookup that the limit ended, or that ended just before it, timed out.
    if (!lec || limit.expired()) lec = asio::error::timed_out;
    Error cause = Error::fromCode(lec);
    co_return Error::wrap(fmt::format("could not resolve {} to look up instance {}: {}", host, instance, cause.text()),
                          cause);
  }

  std::vector<std::string> v4, others;
  for (const auto& endpoint : endpoints) {
    auto a = endpoint.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    auto& group = a.is_v4() ? v4 : others;
    std::string text = a.to_string();
    if (std::find(group.begin(), group.end(), text) == group.end()) group.push_back(text);
  }
  v4.insert(v4.end(), others.begin(), others.end());

  using Channel = asio::experimental::concurrent_channel<void(error_code, Answer)>;
  // Room for one answer per query means try_send never finds the channel full, even for queries
  // that finish after this function has returned.
  auto answers = std::make_shared<Channel>(executor, std::max<size_t>(v4.size(), 1));
  for (const auto& ip : v4) {
    // Every query sends exactly one answer, also one that fails inside.
    auto answer = std::make_shared<Answer>(Answer{std::string(), errNoSQLBrowserAnswer()});
    // Everything is passed as a parameter because parameters are kept in the coroutine frame;
    // captures would die with the lambda object at the end of this loop pass.
    auto query = [](std::shared_ptr<CancelScope> scope, std::string ip, std::string instance,
                    std::shared_ptr<Answer> answer) -> asio::awaitable<void> {
      std::string port;
      Error err = co_await querySQLBrowser(scope, ip, instance, port);
      *answer = Answer{err ? std::string() : joinHostPort(ip, port), err};
    };
    spawnLogged(nextExecutor(), query(scope, ip, instance, answer), "SQL Server Browser query to " + ip,
                [answers, answer] { answers->try_send(error_code{}, *answer); });
  }

  Error reported = errNoSQLBrowserAnswer();
  // The first port to arrive wins, whatever the address order, and later answers go unread.
  // Without addresses the loop is skipped and the "did not answer" message results.
  for (size_t i = 0; i < v4.size(); i++) {
    auto [ec, answer] = co_await answers->async_receive(tuple);
    if (ec) break;
    if (!answer.err) {
      hostPort = answer.hostPort;
      co_return Error{};
    }
    // A specific failure, such as an instance without TCP, outranks silence from other addresses;
    // of several, the last to arrive is reported.
    if (!answer.err.is(errNoSQLBrowserAnswer())) reported = answer.err;
  }
  if (reported.is(errNoSQLBrowserAnswer())) {
    co_return Error::make(fmt::format(
        "SQL Server Browser on {} did not answer for instance {}. Check that the SQL Server Browser service is running "
        "and the instance name is spelled right, or use host:port with the instance's TCP port",
        host, instance));
  }
  co_return reported;
}

asio::awaitable<Error> targetDialAddress(std::shared_ptr<CancelScope> ctx, std::string addr, std::string& hostPort,
                                         std::string& instance) {
  SQLInstance si;
  if (!parseSQLInstance(addr, si)) {
    hostPort = extractHostPort(addr);
    instance.clear();
    co_return Error{};
  }
  instance = si.instance;
  // On failure hostPort keeps whatever the caller had in it, so check the error before using it.
  co_return co_await resolveSQLInstance(ctx, si.host, si.instance, hostPort);
}

}  // namespace cv
