#include "base/url.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(ParseUrl, Components) {
  struct Case {
    std::string in, scheme, host, hostname, port, path, opaque, query;
  } cases[] = {
      {"wss://h/ws/tunnels", "wss", "h", "h", "", "/ws/tunnels", "", ""},
      {"HTTP://h:8080/", "http", "h:8080", "h", "8080", "/", "", ""},
      {"h:443", "h", "", "", "", "", "443", ""},
      {"db:5432", "db", "", "", "", "", "5432", ""},
      {"wss://[::1]:8443/ws/tunnels?x=1", "wss", "[::1]:8443", "::1", "8443", "/ws/tunnels", "", "x=1"},
      {"https://db", "https", "db", "db", "", "", "", ""},
      {"https://user:pw@db:8443/x", "https", "db:8443", "db", "8443", "/x", "", ""},
      {"/just/a/path", "", "", "", "", "/just/a/path", "", ""},
      {"db\\SQLEXPRESS", "", "", "", "", "db\\SQLEXPRESS", "", ""},
      {"ws://h/a%20b", "ws", "h", "h", "", "/a b", "", ""},
  };
  for (const auto& c : cases) {
    Url u;
    ASSERT_FALSE(parseUrl(c.in, u)) << c.in;
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.port(), c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.opaque, c.opaque) << c.in;
    EXPECT_EQ(u.rawQuery, c.query) << c.in;
  }
}

TEST(ParseUrl, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.168.1.5:5432", R"(parse "192.168.1.5:5432": first path segment in URL cannot contain colon)"},
      {":5432", R"(parse ":5432": missing protocol scheme)"},
      {"wss://h:port/x", R"(parse "wss://h:port/x": invalid port ":port" after host)"},
      {"wss://[::1/x", R"(parse "wss://[::1/x": missing ']' in host)"},
      {"ws://h/a\nb", R"(parse "ws://h/a\nb": net/url: invalid control character in URL)"},
      {"ws://h/%zz", R"(parse "ws://h/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    Url u;
    Error err = parseUrl(c.in, u);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(ParseUrl, WritesBackStandardForm) {
  for (std::string in : {"wss://h/ws/tunnels", "ws://h:8080/ws/tunnels?a=b#frag", "h:443",
                         "wss://u@[::1]:9/p", "ws://h/a%2Fb", "mailto:x@y"}) {
    Url u;
    ASSERT_FALSE(parseUrl(in, u)) << in;
    EXPECT_EQ(u.string(), in);
  }
  Url u;
  ASSERT_FALSE(parseUrl("HTTPS://h", u));
  u.path = "/ws/tunnels";
  EXPECT_EQ(u.string(), "https://h/ws/tunnels");
}

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"db:5432", "db", "5432", ""},
      {"[::1]:443", "::1", "443", ""},
      {":5432", "", "5432", ""},
      {"db:", "db", "", ""},
      {"db", "", "", "address db: missing port in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:443", "", "", "address [::1:443: missing ']' in address"},
      {"a]:1", "", "", "address a]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    HostPort hp;
    Error err = splitHostPort(c.in, hp);
    EXPECT_EQ(errorText(err), c.err.empty() ? "<nil>" : c.err) << c.in;
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(WithoutUserInfo, DropsOnlyTheUserInformation) {
  EXPECT_EQ(withoutUserInfo("wss://user:secret@gw.example/ws/tunnels?a=b"), "wss://gw.example/ws/tunnels?a=b");
  EXPECT_EQ(withoutUserInfo("ws://token@127.0.0.1:8080/ws/tunnels"), "ws://127.0.0.1:8080/ws/tunnels");
  EXPECT_EQ(withoutUserInfo("wss://gw.example/ws/tunnels"), "wss://gw.example/ws/tunnels");
  EXPECT_EQ(withoutUserInfo("not a url %zz"), "not a url %zz");
}

TEST(IsLoopbackHost, DecidedFromTheTextAlone) {
  for (const char* yes : {"localhost", "LOCALHOST", "gw.localhost", "127.0.0.1", "127.9.8.7", "::1"}) {
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  }
  // Only the four-part decimal form is an address, on every system.
  for (const char* no : {"gw.example", "localhost.example", "10.0.0.1", "128.0.0.1", "::2", "", "127.1", "127.0.1",
                         "0x7f.0.0.1", "127.0.0.01", "127.0.0.1.", "127.0.0.256", "127..0.1"}) {
    EXPECT_FALSE(isLoopbackHost(no)) << no;
  }
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(joinHostPort("db", "5432"), "db:5432");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", "1434"), "[fe80::1%eth0]:1434");
}

TEST(FileUrl, LinuxAndWindowsPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/gw/setup-x/open.html", "file:///srv/gw/setup-x/open.html"},
      {"/srv/a b/open.html", "file:///srv/a%20b/open.html"},
      {"C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\s\\open.html",
       "file:///C:/Users/Ann%20Lee/AppData/Local/Temp/s/open.html"},
      {"C:/Temp/50%/open.html", "file:///C:/Temp/50%25/open.html"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(fileUrl(path), want) << path;
}

}  // namespace
}  // namespace cv
