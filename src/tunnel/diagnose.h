// Plain-words explanations of failed connections, and the one way the
// gateway dials a target or the server's port.
#pragma once

#include "base/error.h"
#include "tunnel/io.h"
#include "tunnel/netstream.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace cv {

// The error kind of a refused API key (HTTP 401 or 403 on the handshake).
inline constexpr const char* kKeyRejected = "keyRejectedError";
Error keyRejectedError(std::string text);

// "host:port" of the server as messages show it.
std::string serverHostPort(const std::string& serverURL);

bool isTimeout(const Error& err);

// Why a WebSocket handshake with the server failed. `httpStatus` is the
// status of the handshake's HTTP answer, absent when none arrived. May take
// up to 5 seconds (a reachability test) after a timed-out handshake.
asio::awaitable<std::string> explainServerError(std::string serverURL, Error err, std::optional<int> httpStatus);

// Why a network connection failed, worded for the server (toCorvellan) or
// for a target.
std::string explainNetworkError(const std::string& hostPort, const Error& err, bool toCorvellan);

// Why an established control connection ended.
std::string explainClosed(const std::string& tunnelID, const Error& err, std::chrono::nanoseconds connectedFor);

// Whether the server's port accepts a connection (TLS for wss:) within 5 s.
asio::awaitable<bool> serverReachable(std::string serverURL, std::string hostPort);

// Dials "host:port" within 30 seconds, with TLS (host as server name, full
// verification) when `useTls`. Cancelling `ctx` aborts the dial.
asio::awaitable<Error> dialTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls,
                                  std::unique_ptr<NetStream>& out);

// dialTarget with a TLS context (trusted roots) and a time limit other than
// the defaults; a null `tls` means tlsClientContext().
struct DialOptions {
  asio::ssl::context* tls = nullptr;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
};
asio::awaitable<Error> dialTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls,
                                  std::unique_ptr<NetStream>& out, DialOptions options);

// Close-code errors of the control connection: the WebSocket layer reports a
// received close frame as an error of this kind whose code() is the close
// code (1005 when the frame had none).
inline constexpr const char* kWebSocketClosed = "webSocketClosed";
// The WebSocket client's bad-handshake error kind (malformed upgrade answer).
inline constexpr const char* kBadHandshake = "badHandshake";

}  // namespace cv
