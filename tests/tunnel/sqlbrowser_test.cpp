#include "tunnel/sqlbrowser.h"
#include "tunnel/targetstatus.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

std::string response(const std::string& data, int size = -1) {
  size_t n = size < 0 ? data.size() : static_cast<size_t>(size);
  std::string out{'\x05', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
  return out + data;
}

TEST(ParseSSRPInstancePort, Table) {
  const std::string full = "ServerName;DB01;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0.1000.6;tcp;3389;;";
  struct Case {
    std::string in, port, err;
  } cases[] = {
      {response(full), "3389", ""},
      {response("ServerName;DB01;TCP;3389;;"), "3389", ""},
      {response("tcp;01433;;"), "1433", ""},
      {response(full, 4000), "3389", ""},  // size larger than the datagram: the data present is used
      {response("tcp;0;;"), "", "SQL Server Browser reported TCP port \"0\" for instance SQLEXPRESS, which is not a valid port"},
      {response("tcp;99999;;"), "", "SQL Server Browser reported TCP port \"99999\" for instance SQLEXPRESS, which is not a valid port"},
      {response("tcp;abc;;"), "", "SQL Server Browser reported TCP port \"abc\" for instance SQLEXPRESS, which is not a valid port"},
      {response("np;\\\\DB01\\pipe\\sql\\query;via;DB01,0:1433;;"), "",
       "instance SQLEXPRESS does not listen on TCP. Enable TCP/IP for it in SQL Server Configuration Manager and "
       "restart the SQL Server service"},
      {response("tcp"), "", "instance SQLEXPRESS does not listen on TCP. Enable TCP/IP for it in SQL Server "
                            "Configuration Manager and restart the SQL Server service"},
      {std::string("\x04\x00\x00", 3), "",
       "SQL Server Browser sent an answer for instance SQLEXPRESS that is not a valid SQL Browser response"},
      {std::string("\x05\x00", 2), "",
       "SQL Server Browser sent an answer for instance SQLEXPRESS that is not a valid SQL Browser response"},
  };
  for (const auto& c : cases) {
    std::string port;
    Error err = parseSSRPInstancePort(c.in, "SQLEXPRESS", port);
    EXPECT_EQ(err ? err.text() : "", c.err) << c.in;
    EXPECT_EQ(err ? "" : port, c.port) << c.in;
  }
}

TEST(ImpliesTLS, Table) {
  struct Case {
    const char* addr;
    bool tls;
  } cases[] = {
      {"https://db01/x", true},   {"rediss://cache01:6380", true}, {"ftps://files01", true},
      {"HTTPS://db01", true},     {"db01:443", true},              {"10.0.0.5:443", true},
      {"http://db01:8080", false}, {"db01:5432", false},           {"db01\\SQLEXPRESS", false},
      {"http://db01:443", true},  {"[fd00::5]:443", true},         {"db01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(impliesTLS(c.addr), c.tls) << c.addr;
}

}  // namespace
}  // namespace cv
