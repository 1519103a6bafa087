#include "base/error.h"

#include <winsock2.h>

#include <cerrno>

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

// The C runtime's errno values (errnoCode's generic codes) with the texts
// they have on Linux: the runtime's own texts differ for some ("Resource
// device", "Not enough space").
constexpr Wording kLinuxErrnoWordings[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {ESRCH, "No such process"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {ENXIO, "No such device or address"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {EBADF, "Bad file descriptor"},
    {ECHILD, "No child processes"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {EPIPE, "Broken pipe"},
    {EDOM, "Numerical argument out of domain"},
    {ERANGE, "Numerical result out of range"},
    {EDEADLK, "Resource deadlock avoided"},
    {ENAMETOOLONG, "File name too long"},
    {ENOLCK, "No locks available"},
    {ENOSYS, "Function not implemented"},
    {ENOTEMPTY, "Directory not empty"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
};

const char* wordingOf(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    for (const Wording& w : kLinuxWordings) {
      if (w.code == ec.value()) return w.text;
    }
  } else if (ec.category() == boost::system::generic_category()) {
    for (const Wording& w : kLinuxErrnoWordings) {
      if (w.code == ec.value()) return w.text;
    }
  }
  return nullptr;
}

}  // namespace

std::string codeText(const boost::system::error_code& ec) {
  const char* text = wordingOf(ec);
  return text ? text : ec.message();
}

boost::system::error_code errnoCode(int e) { return {e, boost::system::generic_category()}; }

}  // namespace cv
