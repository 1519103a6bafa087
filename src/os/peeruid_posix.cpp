#include "os/peeruid.h"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv {

Error loopbackPeerUid(const Ipv4End& local, const Ipv4End& peer, UserId& out) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return errnoError(errno, "socket diagnostics");
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination is us.
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(local.port);
  const std::uint32_t src = htonl(peer.address), dst = htonl(local.address);
  std::memcpy(msg.req.id.idiag_src, &src, sizeof src);
  std::memcpy(msg.req.id.idiag_dst, &dst, sizeof dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int e = errno;
    ::close(fd);
    return errnoError(e, "socket diagnostics");
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return errnoError(e, "socket diagnostics");
  int len = static_cast<int>(n);
  // The kernel's NLMSG_OK compares its unsigned length field with the int
  // it is given (clang warns about the mix; the values are small).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return errnoError(-err->error, "socket diagnostics");
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      out = m->idiag_uid;
      return {};
    }
  }
#pragma GCC diagnostic pop
  return Error::make("socket diagnostics: no answer for the connection");
}

}  // namespace cv
