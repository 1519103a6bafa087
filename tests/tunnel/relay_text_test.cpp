#include "tunnel/relay.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

// Both 80 and 443 are dropped whatever the scheme, because the address does not carry one. Text
// that is not host:port passes through unchanged.
TEST(HostHeaderFromAddr, DropsDefaultPorts) {
  EXPECT_EQ(hostHeaderFromAddr("api.internal:443"), "api.internal");
  EXPECT_EQ(hostHeaderFromAddr("api.internal:80"), "api.internal");
  EXPECT_EQ(hostHeaderFromAddr("api.internal:8443"), "api.internal:8443");
  EXPECT_EQ(hostHeaderFromAddr("[fd00::5]:8443"), "[fd00::5]:8443");
  EXPECT_EQ(hostHeaderFromAddr("[fd00::5]:443"), "[fd00::5]");  // a Host value keeps the brackets
  EXPECT_EQ(hostHeaderFromAddr("[fd00::5]:80"), "[fd00::5]");
  EXPECT_EQ(hostHeaderFromAddr("in-process script runner"), "in-process script runner");
}

// The first Host line is replaced, matched without regard to case and written back as "Host"; a
// second one stays. Nothing changes until the blank line that ends the head is present, and
// neither the body nor a name like "X-Host" is touched.
TEST(RewriteHostHeader, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: other\r\nAccept: */*\r\n\r\nbody",
       "GET / HTTP/1.1\r\nHost: api.internal\r\nAccept: */*\r\n\r\nbody"},
      {"GET / HTTP/1.1\r\nHOST: x\r\nhost: y\r\n\r\n", "GET / HTTP/1.1\r\nHost: api.internal\r\nhost: y\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: other\r\n", "GET / HTTP/1.1\r\nHost: other\r\n"},  // no end of head
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"},
      {"Host: first-line\r\n\r\n", "Host: api.internal\r\n\r\n"},
      {"GET / HTTP/1.1\r\nX-Host: a\r\n\r\nHost: in-body", "GET / HTTP/1.1\r\nX-Host: a\r\n\r\nHost: in-body"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteHostHeader(c.in, "api.internal"), c.want) << c.in;
}

// "in" counts the server's bytes: a rewritten first message counts as sent,
// also when its write was cut short.
TEST(ServerBytesWritten, CountsTheServersBytesOfWhatWentOut) {
  const std::string server = "GET / HTTP/1.1\r\nHost: gw.example\r\nAccept: */*\r\n\r\n";
  const std::string longer = rewriteHostHeader(server, "localhost:4443");
  const std::string shorter = rewriteHostHeader(server, "gw");
  const size_t head = std::string("GET / HTTP/1.1\r\nHost: ").size();  // where the two part
  struct Case {
    std::string rewritten;
    size_t written, want;
  } cases[] = {
      {longer, longer.size(), server.size()},
      {shorter, shorter.size(), server.size()},
      {longer, 0, 0},
      {longer, head - 3, head - 3},                       // cut before the new line
      {longer, head + 4, head},                           // inside it
      {longer, longer.size() - 5, server.size() - 5},     // after it
      {shorter, shorter.size() - 5, server.size() - 5},
      {server, 17, 17},                                   // nothing was rewritten
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverBytesWritten(server, c.rewritten, c.written), c.want) << c.rewritten << " " << c.written;
  }
}

// Builds the string byte by byte because the samples contain zeros, at which a string made from a
// plain literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(DecodeSMBHeader, Summaries) {
  // The command is a little-endian number at offsets 12 and 13, here 1; the row with 0x12, 0x01
  // gives 0x0112. The NetBIOS length in front is big-endian, so 0, 1, 0, 0 means 65536. It is
  // reported as sent: 47 is printed although 16 bytes follow.
  std::string smb2 = bytes({0xFE, 'S', 'M', 'B', 64, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  struct Case {
    std::string in, want;
  } cases[] = {
      {bytes({0, 0, 0, 0x2F}) + smb2, "NetBIOS session (payload len=47) -> SMB2/3 command=SESSION_SETUP"},
      {"abc", "too short for SMB"},
      {"GET /", "unknown protocol"},
      {bytes({0xFF, 'S', 'M', 'B'}), "SMB1"},
      {bytes({0xFF, 'S', 'M', 'B', 0x72}), "SMB1 command=NEGOTIATE"},
      {bytes({0xFF, 'S', 'M', 'B', 0x2E}), "SMB1 command=0x2e"},
      {bytes({0xFE, 'S', 'M', 'B', 0}), "SMB2/3"},
      {bytes({0xFE, 'S', 'M', 'B', 64, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x01, 0, 0}), "SMB2/3 command=0x0112"},
      {bytes({0, 1, 0, 0}), "NetBIOS session (payload len=65536)"},
      {bytes({0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}), "NetBIOS session (payload len=5)"},
      {bytes({0, 0, 0, 3, 'a', 'b'}), "NetBIOS session (payload len=3) -> too short for SMB"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeSMBHeader(c.in), c.want);
}

TEST(DataErrorMessage, KeysInOrderWithEscapes) {
  EXPECT_EQ(dataErrorMessage("Tunnel agent failed to connect to target \"db\" (a<b>, tls=false): x&y"),
            R"({"error":"Tunnel agent failed to connect to target \"db\" (a\u003cb\u003e, tls=false): x\u0026y","type":"error"})"
            "\n");
}

}  // namespace
}  // namespace cv
