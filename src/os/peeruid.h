// Who owns the other end of a loopback TCP connection, as the kernel's
// socket diagnostics tell it.
#pragma once

#include "base/error.h"

#include <netinet/in.h>
#include <sys/types.h>

namespace cv {

// The user that owns the socket at `peer` whose other end is `local` (both
// IPv4, on this machine).
Error loopbackPeerUid(const sockaddr_in& local, const sockaddr_in& peer, uid_t& out);

}  // namespace cv
