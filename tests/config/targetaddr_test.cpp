#include "config/targetaddr.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(ParseSQLInstance, RecognisesOnlyTheInstanceForm) {
  struct Case {
    std::string addr;
    bool ok;
    std::string host, instance;
  };
  const Case cases[] = {
      {"db01\\SQLEXPRESS", true, "db01", "SQLEXPRESS"},
      {"  db01\\SQLEXPRESS \t", true, "db01", "SQLEXPRESS"},
      {"10.0.0.5\\sqlexpress", true, "10.0.0.5", "sqlexpress"},
      {"db01\\" + std::string(32, 'I'), true, "db01", std::string(32, 'I')},
      {"db01\\" + std::string(33, 'I'), false, "", ""},
      {"db01\\", false, "", ""},
      {"\\SQLEXPRESS", false, "", ""},
      {"db01\\SQL EXPRESS", false, "", ""},
      {"db01\\SQL\xC2\xA0" "EXPRESS", false, "", ""},    // no-break space
      {"db\xE3\x80\x80" "01\\SQLEXPRESS", false, "", ""},  // ideographic space
      {"db01\\A;B", false, "", ""},
      {"db01\\A:B", false, "", ""},
      {"db01\\A/B", false, "", ""},
      {"db01:1433\\X", false, "", ""},
      {"db/01\\X", false, "", ""},
      {"db01\\A\\B", false, "", ""},
      {"db01:1433", false, "", ""},
      {"https://db01:1433", false, "", ""},
      {"", false, "", ""},
      {"db01\\caf\xC3\xA9", true, "db01", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SQLInstance got{"unchanged", "unchanged"};
    EXPECT_EQ(parseSQLInstance(c.addr, got), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(got.host, c.host) << c.addr;
      EXPECT_EQ(got.instance, c.instance) << c.addr;
    }
  }
}

TEST(ExtractHostPort, URLsGiveTheirHostOthersStayAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://db01:8443/x", "db01:8443"},
      {"https://db01", "db01"},
      {"tcp://[::1]:5432", "[::1]:5432"},
      {"postgres://user:pw@db:5432/app?sslmode=require", "db:5432"},
      {"10.0.0.5:5432", "10.0.0.5:5432"},
      {"db:5432", "db:5432"},
      {"db01\\SQLEXPRESS", "db01\\SQLEXPRESS"},
      {"in-process script runner", "in-process script runner"},
      {"", ""},
      {"https:///nohost", "https:///nohost"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(extractHostPort(addr), want) << addr;
}

}  // namespace
}  // namespace cv
