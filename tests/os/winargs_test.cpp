#include "os/winargs.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(WindowsArgs, EachArgumentComesBackAsTheRuntimeParsesIt) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  for (const Case& c : {
           Case{"plain", "plain"},
           Case{"", "\"\""},
           Case{"two words", "\"two words\""},
           Case{"tab\there", "\"tab\there\""},
           Case{"line\nbreak", "\"line\nbreak\""},
           Case{"say \"hi\"", "\"say \\\"hi\\\"\""},
           Case{"a\"b", "\"a\\\"b\""},
           // Backslashes are escapes only in front of a quote.
           Case{"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
           Case{"C:\\dir\\", "C:\\dir\\"},
           Case{"C:\\my dir\\", "\"C:\\my dir\\\\\""},
           Case{"a\\\"b", "\"a\\\\\\\"b\""},
           Case{"//Nologo", "//Nologo"},
       }) {
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
  }
}

TEST(WindowsArgs, TheProgramIsQuotedWithoutEscapes) {
  EXPECT_EQ(windowsCommandLine("C:\\Windows\\System32\\cscript.exe", {"//Nologo", "//U", "C:\\Temp\\cv-script-1.vbs"}),
            "C:\\Windows\\System32\\cscript.exe //Nologo //U C:\\Temp\\cv-script-1.vbs");
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\x.exe", {"a b", ""}), "\"C:\\Program Files\\x.exe\" \"a b\" \"\"");
}

}  // namespace
}  // namespace cv
