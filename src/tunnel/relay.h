// The tunnel relay: one data connection back to the server and one
// connection to the target per tunnel request, bytes copied both ways.
#pragma once

#include "config/config.h"
#include "tunnel/control.h"

#include <string>
#include <string_view>

namespace cv {

// Starts the relay of one request as its own task; returns at once. The task
// is not tied to the control connection or the gateway task.
void handleTunnelRequest(ControlMessage msg, Config cfg);

// The Host value for a target address: the host alone for ports 80 and 443
// (an IPv6 address in its brackets).
std::string hostHeaderFromAddr(std::string_view addr);
// Replaces the first Host line of an HTTP request head with `realHost`.
std::string rewriteHostHeader(std::string_view data, std::string_view realHost);
// How many of the server's bytes went out when the first `written` bytes of
// `rewritten` (`server` with one stretch replaced) did: the bytes before and
// after the stretch are the server's own, and the stretch counts as the
// server's once all of its replacement went out.
size_t serverBytesWritten(std::string_view server, std::string_view rewritten, size_t written);
// A one-line summary of NetBIOS/SMB traffic for debug lines.
std::string decodeSMBHeader(std::string_view data);
// The JSON error message sent on a data connection, line break included.
std::string dataErrorMessage(std::string_view text);

}  // namespace cv
