// Plain-words explanations of failed connections to the server and to
// targets.
#pragma once

#include "base/error.h"
#include "net/dial.h"
#include "net/io.h"
#include "net/wshandshake.h"
#include "net/wsframe.h"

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

// "the API key is sent unencrypted to HOST:PORT." for a ws:// or http://
// server URL whose host is not a loopback name or address (decided from the
// URL alone); empty otherwise.
std::string cleartextKeyWarning(const std::string& serverURL);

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

}  // namespace cv
