// Finding a peer that vanished without closing (powered off, or a NAT or
// firewall that forgot the connection) on an established TCP connection.
#pragma once

#include "net/netstream.h"

#include <span>

namespace cv {

// Keep-alive probes after 60 idle seconds, every 15 seconds, 4 unanswered
// ending the connection; sent data unacknowledged for 120 seconds ends it
// too. Either way a dead peer shows as a failed read or write (timed_out)
// within about two minutes. An option the system refuses is logged (debug)
// and skipped: the connection works without it.
void detectDeadPeer(tcp::socket& socket);

// One integer socket option, as the system names it.
struct IntSocketOption {
  int level;
  int name;
  int value;
  const char* label;
};
// The options detectDeadPeer sets, in the system's own terms
// (keepalive_posix.cpp, keepalive_windows.cpp).
std::span<const IntSocketOption> deadPeerOptions();

}  // namespace cv
