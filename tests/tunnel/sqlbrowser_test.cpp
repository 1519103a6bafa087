#include "tunnel/sqlbrowser.h"
#include "tunnel/targetstatus.h"

#include "net/lookup.h"
#include "support/targets.h"
#include "support/wine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

namespace cv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Puts the header in front of the data: the byte 5, then the length with its low byte first. A
// non-negative `size` overrides the true length, so 4000 is sent as 0xA0 0x0F in front of much
// shorter data.
std::string response(const std::string& data, int size = -1) {
  size_t n = size < 0 ? data.size() : static_cast<size_t>(size);
  std::string out{'\x05', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
  return out + data;
}

// The key "tcp" is matched without regard to case, and a leading zero is dropped, so 01433 gives
// 1433. A port of 0, one above 65535 or one that is not a number is an error that quotes the
// value. Answers with other protocols, or with "tcp" but no value, count as not listening on TCP.
TEST(ParseSSRPInstancePort, Table) {
  const std::string full = "ServerName;DB01;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0.1000.6;tcp;3389;;";
  struct Case {
    std::string in, port, err;
  } cases[] = {
      {response(full), "3389", ""},
      {response("ServerName;DB01;TCP;3389;;"), "3389", ""},
      {response("tcp;01433;;"), "1433", ""},
      {response(full, 4000), "3389", ""},  // size larger than the datagram: the data present is used
      {response("tcp;0;;"), "", "SQL Server Browser reported TCP port \"0\" for instance SQLEXPRESS, which is not a valid port"},
      {response("tcp;99999;;"), "", "SQL Server Browser reported TCP port \"99999\" for instance SQLEXPRESS, which is not a valid port"},
      {response("tcp;abc;;"), "", "SQL Server Browser reported TCP port \"abc\" for instance SQLEXPRESS, which is not a valid port"},
      {response("np;\\\\DB01\\pipe\\sql\\query;via;DB01,0:1433;;"), "",
       "instance SQLEXPRESS does not listen on TCP. Enable TCP/IP for it in SQL Server Configuration Manager and "
       "restart the SQL Server service"},
      {response("tcp"), "", "instance SQLEXPRESS does not listen on TCP. Enable TCP/IP for it in SQL Server "
                            "Configuration Manager and restart the SQL Server service"},
      {std::string("\x04\x00\x00", 3), "",
       "SQL Server Browser sent an answer for instance SQLEXPRESS that is not a valid SQL Browser response"},
      {std::string("\x05\x00", 2), "",
       "SQL Server Browser sent an answer for instance SQLEXPRESS that is not a valid SQL Browser response"},
  };
  for (const auto& c : cases) {
    std::string port;
    Error err = parseSSRPInstancePort(c.in, "SQLEXPRESS", port);
    EXPECT_EQ(err ? err.text() : "", c.err) << c.in;
    // The port is compared only after success; what the output holds after an error is left open.
    EXPECT_EQ(err ? "" : port, c.port) << c.in;
  }
}

TEST(ImpliesTLS, Table) {
  struct Case {
    const char* addr;
    bool tls;
  } cases[] = {
      {"https://db01/x", true},   {"rediss://cache01:6380", true}, {"ftps://files01", true},
      {"HTTPS://db01", true},     {"db01:443", true},              {"10.0.0.5:443", true},
      {"http://db01:8080", false}, {"db01:5432", false},           {"db01\\SQLEXPRESS", false},
      {"http://db01:443", true},  {"[fd00::5]:443", true},         {"db01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(impliesTLS(c.addr), c.tls) << c.addr;
}

// A lookup that answers every name with `addresses`, or fails with `fails`.
HostLookup fixedLookup(std::vector<std::string> addresses, boost::system::error_code fails = {}) {
  // Captures by value, because the lambda outlives this call and its parameters. The name and
  // service asked for are ignored, and the endpoints carry port 0, so the port a test sees in the
  // result has to come from the Browser's answer.
  return HostLookup([=](const std::string&, const std::string&, HostLookup::Endpoints& out) {
    for (const auto& a : addresses) out.emplace_back(asio::ip::make_address(a), 0);
    return fails;
  });
}

const std::string kNoAnswer =
    "SQL Server Browser on db01 did not answer for instance SQLEXPRESS. Check that the SQL Server Browser service is "
    "running and the instance name is spelled right, or use host:port with the instance's TCP port";

// The answers of several addresses of one host, gathered within the 3 s limit.
TEST(ResolveSQLInstance, CollectsTheAnswersOfEveryAddress) {
  if (cvtest::underWine()) {
    GTEST_SKIP() << "Wine binds a UDP socket to every address and answers from 127.0.0.1: SQL Server Browsers on "
                    "loopback addresses of their own, and so the instance lookup, are not checked";
  }
  const std::string silent4 = cvtest::ownLoopbackIp(1), answering = cvtest::ownLoopbackIp(2),
                    invalid = cvtest::ownLoopbackIp(3);
  cvtest::FakeSqlBrowser b1(silent4, std::nullopt), b2(answering, cvtest::ssrpResponse("tcp;1433;;")),
      b3(invalid, std::string("\x04\x00\x00", 3)), b4("::1", std::nullopt);
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::string hostPort, err;
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {"every address silent", {silent4, "::1"}, "", kNoAnswer, 2900ms, 5s},
      {"an invalid answer wins over a silent address", {silent4, invalid}, "",
       "SQL Server Browser sent an answer for instance SQLEXPRESS that is not a valid SQL Browser response", 0ms, 5s},
      // Were the addresses asked one after the other, or all answers awaited,
      // the answer would come only at the limit.
      {"a silent IPv6 address does not delay the IPv4 answer", {"::1", answering}, answering + ":1433", "", 0ms, 2s},
  };
  for (const auto& c : cases) {
    HostLookup lookup = fixedLookup(c.addresses);
    std::string hostPort;
    auto start = Clock::now();
    Error err = runBlocking(resolveSQLInstance(nullptr, "db01", "SQLEXPRESS", hostPort, &lookup));
    auto took = Clock::now() - start;
    EXPECT_EQ(errorText(err), c.err.empty() ? "<nil>" : c.err) << c.name;
    EXPECT_EQ(err ? "" : hostPort, c.hostPort) << c.name;
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
  EXPECT_GE(b1.requests(), 2);  // asked, and silent rather than refused
}

// The system code must survive the added context, so that a caller can still tell a DNS failure
// from a silent Browser.
TEST(ResolveSQLInstance, AFailedLookupKeepsItsCause) {
  HostLookup lookup = fixedLookup({}, asio::error::host_not_found);
  std::string hostPort;
  Error err = runBlocking(resolveSQLInstance(nullptr, "db01", "SQLEXPRESS", hostPort, &lookup));
  // The system's wording of this code differs between platforms, so the expected text is computed
  // and not written out.
  const Error cause = Error::fromCode(asio::error::host_not_found);
  EXPECT_EQ(err.text(), "could not resolve db01 to look up instance SQLEXPRESS: " + cause.text());
  EXPECT_EQ(err.sys(), asio::error::host_not_found);
}

TEST(CheckTarget, NamesTheInstanceAndThePortTheBrowserReported) {
  if (cvtest::underWine()) {
    GTEST_SKIP() << "Wine binds a UDP socket to every address and answers from 127.0.0.1: SQL Server Browsers on "
                    "loopback addresses of their own, and so the instance lookup, are not checked";
  }
  const std::string ip = cvtest::ownLoopbackIp(4);
  auto echo = cvtest::echoServer(ip);
  cvtest::FakeSqlBrowser browser(ip, cvtest::ssrpResponse("tcp;" + std::to_string(echo->port()) + ";;"));
  TargetCheck check = runBlocking(checkTarget(nullptr, ip + "\\SQLEXPRESS", false));
  EXPECT_TRUE(check.reachable);
  // std::regex: GoogleTest's own matcher knows no brackets on Windows.
  const std::regex want("SQL Server Browser reports instance SQLEXPRESS on " + ip + ":" + std::to_string(echo->port()) +
                        "\\. Reachable over TCP in [0-9]+ ms\\.");
  EXPECT_TRUE(std::regex_match(check.message, want)) << check.message;
}

}  // namespace
}  // namespace cv
