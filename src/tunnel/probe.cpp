/*
 * Tests a server address and API key by opening a real WebSocket connection and dropping it as
 * soon as the handshake succeeds. The address is validated first, so a malformed one is reported
 * without dialing, and a failed dial becomes a readable explanation.
 */
#include "tunnel/probe.h"

#include "config/validate.h"
#include "net/wsclient.h"
#include "tunnel/diagnose.h"

#include <fmt/format.h>

namespace cv {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(15);

}  // namespace

asio::awaitable<ProbeResult> probeServer(std::shared_ptr<CancelScope> ctx, std::string serverURL, std::string apiKey) {
  auto issues = validateServerURL(serverURL);
  if (!issues.empty()) co_return ProbeResult{false, issues.front().String()};
  WsClient::DialFailure failure;
  HeaderList headers{{"Authorization", "Bearer " + apiKey}};
  auto conn = co_await WsClient::dial(ctx, serverURL, std::move(headers), kProbeLimit, failure);
  if (!conn) {
    std::string why = co_await explainServerError(serverURL, failure.err, failure.httpStatus);
    co_return ProbeResult{false, why};
  }
  conn->closeNow();
  co_return ProbeResult{true, fmt::format("Connected to {} and the API key was accepted.", serverHostPort(serverURL))};
}

ProbeResult probeServerWithin(std::chrono::seconds limit, const std::string& serverURL, const std::string& apiKey) {
  return runBlocking([&]() -> asio::awaitable<ProbeResult> {
    // With no parent scope, only this limit can cancel the probe. The dial keeps its own 15
    // seconds, so a longer limit does not extend it.
    LimitedScope scope(nullptr, co_await asio::this_coro::executor, limit);
    co_return co_await probeServer(scope.scope(), serverURL, apiKey);
  }());
}

}  // namespace cv
