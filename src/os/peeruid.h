// Who owns the other end of a loopback TCP connection, as the kernel's
// socket diagnostics tell it (on Windows: the process that the table of TCP
// connections names, and the user of its token).
#pragma once

#include "base/error.h"
#include "os/users.h"

#include <cstdint>

namespace cv {

// One end of an IPv4 TCP connection, in host byte order.
struct Ipv4End {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// The user that owns the socket at `peer` whose other end is `local` (both
// on this machine).
Error loopbackPeerUid(const Ipv4End& local, const Ipv4End& peer, UserId& out);

}  // namespace cv
