// Finding a peer that vanished without closing (powered off, or a NAT or
// firewall that forgot the connection) on an established TCP connection.
#pragma once

#include "net/netstream.h"

namespace cv {

// Keep-alive probes after 60 idle seconds, every 15 seconds, 4 unanswered
// ending the connection; sent data unacknowledged for 120 seconds ends it
// too. Either way a dead peer shows as a failed read or write (timed_out)
// within about two minutes. An option the system refuses is logged (debug)
// and skipped: the connection works without it.
void detectDeadPeer(tcp::socket& socket);

}  // namespace cv
