#include "os/peeruid.h"

#include "os/users_windows.h"
#include "os/winapi_windows.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

namespace cv {

namespace {

// The process that owns the TCP socket whose own end is `from` and whose
// other end is `to`, from the system's table of connections.
Error owningProcess(const Ipv4End& from, const Ipv4End& to, DWORD& pid) {
  std::vector<unsigned char> table(16384);
  for (int attempt = 0;; ++attempt) {
    ULONG size = static_cast<ULONG>(table.size());
    DWORD err = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (err == NO_ERROR) break;
    // The table grows between the two calls when connections open.
    if (err != ERROR_INSUFFICIENT_BUFFER || attempt == 4) return windowsError(err, "socket diagnostics");
    table.resize(size + 4096);
  }
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = rows->table[i];
    // Addresses in network byte order; ports in the low 16 bits, likewise.
    if (ntohl(r.dwLocalAddr) == from.address && ntohs(static_cast<u_short>(r.dwLocalPort)) == from.port &&
        ntohl(r.dwRemoteAddr) == to.address && ntohs(static_cast<u_short>(r.dwRemotePort)) == to.port) {
      pid = r.dwOwningPid;
      return {};
    }
  }
  return Error::make("socket diagnostics: no answer for the connection");
}

}  // namespace

Error loopbackPeerUid(const Ipv4End& local, const Ipv4End& peer, UserId& out) {
  DWORD pid = 0;
  if (Error err = owningProcess(peer, local, pid)) return err;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return windowsError(GetLastError(), "socket diagnostics: open process " + std::to_string(pid));
  std::vector<unsigned char> sid;
  Error err = processUserSid(process, sid);
  CloseHandle(process);
  if (err) return Error::wrap("socket diagnostics: " + err.text(), err);
  out = userIdOfSid(sid);
  return {};
}

}  // namespace cv
