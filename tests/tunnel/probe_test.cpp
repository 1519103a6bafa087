#include "tunnel/probe.h"

#include "support/targets.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

// A server URL that could not be the gateway endpoint is answered with the
// server_url issue; nothing is dialled, not even an address that listens.
TEST(ProbeServer, AnInvalidUrlIsTheServerUrlIssueAndMakesNoConnection) {
  cvtest::TcpServer listener([](int) {});
  const std::string hp = listener.addr();
  struct Case {
    std::string url, message;
  } cases[] = {
      {"ws://" + hp + "/other", "server_url: \"ws://" + hp +
                                    "/other\" must end in /ws/tunnels, for example wss://gateway.corvellan.io/ws/tunnels."},
      {"ftp://" + hp + "/ws/tunnels", "server_url: \"ftp://" + hp +
                                          "/ws/tunnels\" is not a valid address. It looks like "
                                          "wss://gateway.corvellan.io/ws/tunnels."},
      {"", "server_url: is missing. For corvellan cloud use wss://gateway.corvellan.io/ws/tunnels."},
  };
  for (const auto& c : cases) {
    ProbeResult r = runBlocking(probeServer(nullptr, c.url, "key"));
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_EQ(r.message, c.message) << c.url;
  }
  EXPECT_EQ(listener.accepted(), 0);
}

}  // namespace
}  // namespace cv
