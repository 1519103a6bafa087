// SQL Server instance addresses ("host\INSTANCE") and target address forms.
#pragma once

#include "base/error.h"
#include "tunnel/io.h"

#include <memory>
#include <string>
#include <string_view>

namespace cv {

struct SQLInstance {
  std::string host;
  std::string instance;
};

// Recognises "host\INSTANCE" (surrounding white space ignored). Returns false
// for every other form.
bool parseSQLInstance(std::string_view addr, SQLInstance& out);

// The host part (host:port, or host alone) of an address written as a URL
// with a host; any other address unchanged.
std::string extractHostPort(std::string_view addr);

// The host:port to dial for a configured target address: a "host\INSTANCE"
// address is resolved through the SQL Server Browser (UDP 1434, at most 3 s);
// any other address is extractHostPort(addr). `instance` is the instance name
// for an instance address, also when resolution fails.
asio::awaitable<Error> targetDialAddress(std::shared_ptr<CancelScope> ctx, std::string addr, std::string& hostPort,
                                         std::string& instance);

}  // namespace cv
