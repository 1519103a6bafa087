#include "service/registration.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(ServiceRegistration, ArgumentsAreQuotedOnlyWhereTheCommandLineParserNeedsIt) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {R"(C:\ProgramData\corvellan-gateway\config.yaml)", R"(C:\ProgramData\corvellan-gateway\config.yaml)"},
      {"", R"("")"},
      {R"(C:\Program Files\corvellan Gateway\corvellan-gateway.exe)",
       R"("C:\Program Files\corvellan Gateway\corvellan-gateway.exe")"},
      {"a\tb", "\"a\tb\""},
      {R"(C:\a b\)", R"("C:\a b\\")"},
      {R"(a "b" c)", R"("a \"b\" c")"},
      {R"(a \"b c)", R"("a \\\"b c")"},
      {R"(no"space)", R"(no"space)"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsQuoteArg(c.arg), c.quoted) << c.arg;
}

TEST(ServiceRegistration, NewAndExistingServicesGetTheirCommandLines) {
  const std::string exe = R"(C:\Program Files\corvellan Gateway\corvellan-gateway.exe)";
  const std::string config = R"(C:\ProgramData\corvellan-gateway\config.yaml)";
  EXPECT_EQ(newServiceCommandLine(exe, config),
            R"("C:\Program Files\corvellan Gateway\corvellan-gateway.exe" -config C:\ProgramData\corvellan-gateway\config.yaml)");
  EXPECT_EQ(existingServiceCommandLine(exe, config),
            R"("C:\Program Files\corvellan Gateway\corvellan-gateway.exe" -config "C:\ProgramData\corvellan-gateway\config.yaml")");
  EXPECT_EQ(serviceDescription(config),
            R"(Connects corvellan to systems in this private network. Configuration: C:\ProgramData\corvellan-gateway\config.yaml)");
}

TEST(ServiceRegistration, RestartsAfterFiveThirtyAndSixtySecondsCountedOverADay) {
  const RestartPolicy policy = serviceRestartPolicy();
  EXPECT_EQ(policy.resetSeconds, 86400u);
  EXPECT_EQ(policy.delaysMillis, (std::vector<uint32_t>{5000, 30000, 60000}));
}

}  // namespace
}  // namespace cv
