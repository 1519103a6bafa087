#include "tunnel/control.h"

#include "base/json.h"
#include "base/log.h"
#include "base/modes.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"
#include "net/wsclient.h"
#include "tunnel/diagnose.h"
#include "tunnel/relay.h"
#include "tunnel/runnerhook.h"
#include "tunnel/status.h"
#include "tunnel/targetstatus.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

namespace cv {

// The values are read again at each use, so a change applies from the next wait or dial.
ControlTimings controlTimings;

using Clock = std::chrono::steady_clock;

// out is written only after every field has been read, so a failed decode leaves the caller's
// message as it was.
Error decodeControlMessage(std::string_view text, ControlMessage& out) {
  json::value v;
  if (auto err = parseFirstJson(text, v)) return err;
  if (!v.is_object()) return Error::make("json: cannot unmarshal a non-object into a control message");
  JsonReader r(v.as_object());
  ControlMessage m;
  // All five reads run before the loop starts; the first error in this order is the one returned.
  for (auto err : {r.get("type", m.Type), r.get("tunnelId", m.TunnelID), r.get("target", m.Target),
                   r.get("requestId", m.RequestID), r.get("useTls", m.UseTls)}) {
    if (err) return err;
  }
  out = std::move(m);
  return {};
}

std::string encodeRegisterMessage(const Config& cfg, const std::optional<std::vector<std::string>>& desktopEngines) {
  json::object o;
  o["type"] = "register";
  o["tunnelId"] = cfg.TunnelID;
  json::array targets;
  for (const auto& [name, addr] : cfg.Targets) targets.push_back(json::object{{"name", name}});
  o["targets"] = std::move(targets);
  if (desktopEngines) {
    json::object desktop;
    desktop["os"] = systemName();
    desktop["engines"] = stringList(*desktopEngines);
    o["desktop"] = std::move(desktop);
  }
  return toJson(o) + "\n";
}

std::chrono::milliseconds keyRejectedRetryDelay(int n) {
  auto delay = controlTimings.keyRejectedBase;
  // The first rejection arrives as n = 1, so the waits are 2, 4, 8 and 16 times the base, then
  // stay at 16, each capped by keyRejectedMax. Limiting the doublings also keeps a long run of
  // rejections from overflowing the delay.
  for (int i = 0; i < std::min(n, 4); i++) delay *= 2;
  return std::min(delay, controlTimings.keyRejectedMax);
}

namespace {

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Sends an empty ping frame every keepalive interval until `done`.
asio::awaitable<void> keepalive(std::shared_ptr<WsClient> conn, std::shared_ptr<CancelScope> done) {
  while (co_await sleepFor(controlTimings.keepaliveInterval, done)) {
    // A failed ping ends only this coroutine. The read loop learns of a dead connection from its
    // own read or from the watchdog.
    if (Error err = co_await conn->ping()) co_return;
  }
}

// Ends the connection as a time-out when the read deadline passes.
asio::awaitable<void> readWatchdog(std::shared_ptr<WsClient> conn, std::shared_ptr<Clock::time_point> deadline,
                                   std::shared_ptr<CancelScope> done) {
  // The deadline may move while this sleeps, so it is compared again after each wake. With a
  // deadline at 60 s that moves to 110 s, the wake at 60 s leads to another 50 s of sleep.
  for (;;) {
    auto now = Clock::now();
    if (now >= *deadline) {
      // Marked before closing, so the connection already counts as timed out when the pending read
      // ends.
      conn->markTimedOut();
      conn->closeNow();
      co_return;
    }
    if (!co_await sleepFor(*deadline - now, done)) co_return;
  }
}

}  // namespace

// Serves one connection from dial to close and returns why it ended; there is no success value.
// cfg is a reference used across suspensions, so the caller must keep it alive until this
// finishes, as runGateway does with its own copy.
asio::awaitable<Error> connectAndServe(std::shared_ptr<CancelScope> ctx, const Config& cfg) {
  HeaderList headers{{"X-Tunnel-ID", cfg.TunnelID}, {"Authorization", "Bearer " + cfg.APIKey}};
  WsClient::DialFailure failure;
  std::shared_ptr<WsClient> conn =
      co_await WsClient::dial(ctx, cfg.ServerURL, headers, controlTimings.handshakeLimit, failure);
  if (!conn) {
    std::string message = co_await explainServerError(cfg.ServerURL, failure.err, failure.httpStatus);
    // These two codes get their own error kind, which makes runGateway wait longer between
    // attempts.
    if (failure.httpStatus == 401 || failure.httpStatus == 403) co_return keyRejectedError(message);
    co_return Error::make(message);
  }
  auto executor = conn->executor();
  // Cancelling the gateway closes the connection, which ends a blocked read.
  auto cancelReg = postOnCancel(ctx, executor, [conn] { conn->closeNow(); });
  auto done = std::make_shared<CancelScope>();
  // Runs on every exit from here on, including a failed registration. It ends the helpers, drops
  // the cancel hook and closes the connection.
  struct Cleanup {
    std::shared_ptr<CancelScope> done;
    CancelScope::Registration& cancelReg;
    std::shared_ptr<WsClient> conn;
    ~Cleanup() {
      done->cancel();
      cancelReg.reset();
      conn->closeNow();
    }
  } cleanup{done, cancelReg, conn};

  logLine("Connected to server");
  std::optional<std::vector<std::string>> engines;
  if (desktopMode) engines = runnerDesktopEngines();
  // Registration is the first message written; the helpers that also write are started later.
  if (auto err = co_await conn->writeText(encodeRegisterMessage(cfg, engines))) co_return err;
  logLine("Registration sent, waiting for tunnel requests...");
  // Kept so that the closing explanation can take into account how long the connection lasted.
  auto registeredAt = Clock::now();
  auto names = sortedKeys(cfg.Targets);
  // Set once the registration has been written, without waiting for a reply.
  setStatus("connected", fmt::format("Connected to {} as gateway {} with targets: {}.", serverHostPort(cfg.ServerURL),
                                     quote(cfg.TunnelID), joinNames(names)));

  // Shared ownership lets the pong handler and the watchdog use the deadline even if they outlive
  // this coroutine's frame.
  auto deadline = std::make_shared<Clock::time_point>(Clock::now() + controlTimings.readLimit);
  conn->onPong([deadline] { *deadline = Clock::now() + controlTimings.readLimit; });
  // The connection orders concurrent writes itself.
  auto send = [conn](std::string_view text) { return conn->writeText(text); };
  spawnGuarded(executor, reportTargetStatus(cfg, send, done));
  spawnGuarded(executor, keepalive(conn, done));
  spawnGuarded(executor, readWatchdog(conn, deadline, done));

  Error readErr;
  std::string text;
  for (;;) {
    *deadline = Clock::now() + controlTimings.readLimit;
    // The deadline is renewed before the read and again after it, so waiting for a message and
    // handling it each get the full limit. Pongs extend it during the read.
    if ((readErr = co_await conn->read(text))) break;
    *deadline = Clock::now() + controlTimings.readLimit;
    ControlMessage msg;
    // A message that cannot be decoded ends the connection, and runGateway then reconnects.
    if ((readErr = decodeControlMessage(text, msg))) break;
    if (msg.Type == "ping") {
      co_await conn->writeText("{\"type\":\"pong\"}\n");  // a failed answer shows up in the next read
    } else if (msg.Type == "open_tunnel") {
      // Not awaited, so the loop goes straight back to reading. Messages of other types are
      // ignored.
      handleTunnelRequest(msg, cfg);
    }
  }
  // Close code 4001 is taken as the removal of this gateway, which ends the retries in runGateway
  // instead of causing a reconnect.
  if (readErr.hasKind(kWebSocketClosed) && readErr.findKind(kWebSocketClosed).code() == 4001) {
    co_return errGatewayRemoved();
  }
  co_return Error::make(explainClosed(cfg.TunnelID, readErr, Clock::now() - registeredAt));
}

asio::awaitable<void> runGateway(std::shared_ptr<CancelScope> ctx, Config cfg) {
  cfg = runnerEffectiveConfig(cfg);
  if (cfg.Targets.empty()) {
    setStatus("error", "No targets are configured.");
    logLine("No targets are configured; the gateway does not connect.");
    co_return;
  }
  logLine("corvellan gateway starting...");
  logf("Tunnel ID: {}", cfg.TunnelID);
  logf("Server: {}", withoutUserInfo(cfg.ServerURL));
  if (std::string warning = cleartextKeyWarning(cfg.ServerURL); !warning.empty()) {
    logf("Warning: server URL: {}", warning);
  }
  for (const auto& name : sortedKeys(cfg.Targets)) logf("  Target: {} -> {}", name, cfg.Targets.at(name));
  logf("Version: {}", programVersion());

  int rejections = 0;
  for (;;) {
    setStatus("connecting", "Connecting to " + serverHostPort(cfg.ServerURL) + "...");
    Error err = co_await connectAndServe(ctx, cfg);
    if (ctx->cancelled()) co_return;
    if (err.is(errGatewayRemoved())) {
      setStatus("stopped", err.text());
      logLine(err.text());
      notifyGatewayRemoved(*ctx);
      co_return;
    }
    setStatus("error", err.text());
    logf("Connection error: {}", err.text());
    std::chrono::milliseconds delay = controlTimings.reconnectDelay;
    if (err.hasKind(kKeyRejected)) {
      delay = keyRejectedRetryDelay(++rejections);
    } else {
      rejections = 0;
    }
    logf("Reconnecting in {}...", durationText(delay));
    if (!co_await sleepFor(delay, ctx)) co_return;
  }
}

}  // namespace cv
