// SQL Server Browser lookups: the TCP port of a "host\INSTANCE" target.
#pragma once

#include "base/error.h"
#include "config/targetaddr.h"
#include "net/io.h"

#include <memory>
#include <string>
#include <string_view>

namespace cv {

// Marks an address that gave no usable answer; never shown to users.
const Error& errNoSQLBrowserAnswer();

class HostLookup;

// Asks the SQL Server Browser of every address of `host` at once (IPv4
// first) for the TCP port of `instance`; at most 3 seconds in all. `lookup`
// looks the host up in place of the program's hostLookup().
asio::awaitable<Error> resolveSQLInstance(std::shared_ptr<CancelScope> ctx, std::string host, std::string instance,
                                          std::string& hostPort, HostLookup* lookup = nullptr);
// One request to `ip` (IPv6 with its zone) on UDP port 1434.
asio::awaitable<Error> querySQLBrowser(std::shared_ptr<CancelScope> ctx, std::string ip, std::string instance,
                                       std::string& port);
// The TCP port in a server response datagram.
Error parseSSRPInstancePort(std::string_view response, std::string_view instance, std::string& port);

// The host:port to dial for a configured target address: a "host\INSTANCE"
// address is resolved through the SQL Server Browser (UDP 1434, at most 3 s);
// any other address is extractHostPort(addr). `instance` is the instance name
// for an instance address, also when resolution fails.
asio::awaitable<Error> targetDialAddress(std::shared_ptr<CancelScope> ctx, std::string addr, std::string& hostPort,
                                         std::string& instance);

}  // namespace cv
