#include "base/error.h"

#include <winsock2.h>

namespace cv {

namespace {

struct Wording {
  int code;
  const char* text;
};

// Winsock's codes, and the one Asio reports for a cancelled operation,
// with the texts of their Linux counterparts (and of Asio's resolver
// errors there). The failure explanations look for words such as "refused"
// and "reset" in these texts, which the system's own messages, translated
// or not, do not all hold.
constexpr Wording kLinuxWordings[] = {
    {ERROR_OPERATION_ABORTED, "Operation canceled"},
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file descriptor"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAESOCKTNOSUPPORT, "Socket type not supported"},
    {WSAEOPNOTSUPP, "Operation not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Transport endpoint is already connected"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSATYPE_NOT_FOUND, "Service not found"},
    {WSAHOST_NOT_FOUND, "Host not found (authoritative)"},
    {WSATRY_AGAIN, "Host not found (non-authoritative), try again later"},
    {WSANO_RECOVERY, "A non-recoverable error occurred during database lookup"},
    {WSANO_DATA, "The query is valid, but it does not have associated data"},
};

}  // namespace

std::string codeText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    for (const Wording& w : kLinuxWordings) {
      if (w.code == ec.value()) return w.text;
    }
  }
  return ec.message();
}

boost::system::error_code errnoCode(int e) { return {e, boost::system::generic_category()}; }

}  // namespace cv
