// The forms of a target address: "host:port", a URL with a host, or a SQL
// Server instance "host\INSTANCE".
#pragma once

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

}  // namespace cv
