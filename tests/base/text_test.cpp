#include "base/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace cv {
namespace {

TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"extra", R"("extra")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable UTF-8 stays
      {"bad\xff", R"("bad\xff")"},
      {"\xC2\xA0nbsp", R"("\u00a0nbsp")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// A backslash is doubled where it would read as an escape, so a written \x0a differs from a real
// line break, which becomes a single \x0a. A lone backslash and an invalid byte pass unchanged.
TEST(EscapeControls, OnlyControlCharactersChangeAndNoEscapeCanBeFaked) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, caf\xC3\xA9 \xE6\x9D\xB1", "plain text, caf\xC3\xA9 \xE6\x9D\xB1"},
      {"x\nConnected to server", "x\\x0aConnected to server"},
      {"\r\t\x1b[31mred", "\\x0d\\x09\\x1b[31mred"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"written \\x0a and \\u2028", "written \\\\x0a and \\\\u2028"},
      {"a lone \\ stays", "a lone \\ stays"},
      {"bad \xFF byte", "bad \xFF byte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControls(in), want) << in;
}

TEST(CutText, KeepsTheLimitWithoutSplittingACharacterAndMarksTheCut) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string in;
    size_t max;
    std::string cut, quoted;
  } cases[] = {
      {"", 0, "", R"("")"},
      {"abcd", 4, "abcd", R"("abcd")"},
      {"abcde", 4, "abcd ... (cut, 5 bytes in all)", R"("abcd" ... (cut, 5 bytes in all))"},
      {"ab" + euro + "x", 3, "ab ... (cut, 6 bytes in all)", R"("ab" ... (cut, 6 bytes in all))"},
      {"ab" + euro + "x", 4, "ab ... (cut, 6 bytes in all)", R"("ab" ... (cut, 6 bytes in all))"},
      {"ab" + euro + "x", 5, "ab" + euro + " ... (cut, 6 bytes in all)",
       "\"ab" + euro + "\" ... (cut, 6 bytes in all)"},
      {"\n\n\n", 2, "\n\n ... (cut, 3 bytes in all)", R"("\n\n" ... (cut, 3 bytes in all))"},
      // Bytes that are not UTF-8 are cut where they are.
      {std::string(8, '\x80'), 5, std::string(5, '\x80') + " ... (cut, 8 bytes in all)",
       R"("\x80\x80\x80\x80\x80" ... (cut, 8 bytes in all))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutText(c.in, c.max), c.cut) << c.in << " at " << c.max;
    EXPECT_EQ(quoteCut(c.in, c.max), c.quoted) << c.in << " at " << c.max;
  }
}

// Zero units after the largest one are kept, so 3605 s gives 1h0m5s. Below one second the unit
// shrinks, and trailing zeros of a fraction are dropped: 1500 us is 1.5ms.
TEST(DurationText, CompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {5s, "5s"},          {10s, "10s"},           {60s, "1m0s"},
      {125s, "2m5s"},     {3605s, "1h0m5s"},   {1500ms, "1.5s"},       {250ms, "250ms"},
      {1ms, "1ms"},       {1500us, "1.5ms"},   {3us, "3\xC2\xB5s"},    {7ns, "7ns"},
      {-5s, "-5s"},       {100h, "100h0m0s"}, {std::chrono::nanoseconds(61001000000), "1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

TEST(ListText, BracketsAndBlanks) {
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"bash", "powershell", "vbs"}), "[bash powershell vbs]");
}

TEST(TrimSpace, RemovesAsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(trimSpace("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  // The bytes of a letter must not be taken for white space one at a time, although its last byte
  // is above ASCII like those of the no-break space.
  EXPECT_EQ(trimSpace("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trimSpace("   "), "");
  // An invalid byte is not white space: the blank after it goes, and trimming stops there.
  EXPECT_EQ(trimSpace("x\xff "), "x\xff");
}

TEST(EqualFold, AsciiLettersOnly) {
  EXPECT_TRUE(equalFold("RequestId", "requestid"));
  EXPECT_FALSE(equalFold("type", "typ"));
  // Characters other than letters must match exactly.
  EXPECT_FALSE(equalFold("a_", "a-"));
}

}  // namespace
}  // namespace cv
