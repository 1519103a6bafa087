#include "config/yaml_writer.h"

#include "config/config.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>

namespace cv {
namespace {

namespace fs = std::filesystem;

TEST(YamlScalar, QuotesOnlyWhatCannotStandPlain) {
  // Position decides for several characters. A colon forces quotes before a blank or at the end,
  // and a # after a blank, so "db:5432" and "a#b" stay plain while "a: b", "ends:" and "a #b" do
  // not. A backslash or quote inside plain text stands as it is; inside a quoted result it would
  // need an escape. The string with a zero byte is built with its length, 11, because a plain
  // literal would stop at the zero.
  const std::pair<std::string, std::string> cases[] = {
      {"db:5432", "db:5432"},
      {"10.0.0.5:5432", "10.0.0.5:5432"},
      {"wss://h/ws/tunnels?a=b#frag", "wss://h/ws/tunnels?a=b#frag"},
      {"db01\\SQLEXPRESS", "db01\\SQLEXPRESS"},
      {"it's a \"name\"", "it's a \"name\""},
      {"caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC", "caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC"},
      {"a#b", "a#b"},
      {"", "\"\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"ends:", "\"ends:\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"-", "\"-\""},
      {"- item", "\"- item\""},
      {"[::1]:5432", "\"[::1]:5432\""},
      {"\"q\"", "\"\\\"q\\\"\""},
      {"back\\slash\"", "back\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"two\nlines\r", "\"two\\nlines\\r\""},
      {std::string("nul\0bell\a\x1b\x7f", 11), "\"nul\\0bell\\a\\e\\x7F\""},
      {"\xC2\x85" "nel", "\"\\u0085nel\""},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "\"ls\\u2028ps\\u2029\""},
      {"\xEF\xBB\xBF" "bom", "\"\\uFEFFbom\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(yamlScalar(in), want) << in;
}

// The word forms as one regular expression: the plain reference for short
// values. (The writer cannot use it: the matcher recurses once per character.)
bool nonStringWordByRegex(const std::string& s) {
  // Built once, since the random test calls this up to 200000 times. Signs, underscores and base
  // 60 count as numbers: for "190:20:30" the integer form takes 190, then the repeated group takes
  // :20 and :30.
  static const std::regex re(
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?0b[01_]+"
      "|[-+]?0o?[0-7_]+"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])*"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*([eE][-+]?[0-9]+)"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \\t].*)?"
      "|<<|=");
  // The match has to cover the whole string, so "1a" is no number although it starts with one, and
  // "0x" fails for want of a digit after the prefix.
  return std::regex_match(s, re);
}

TEST(YamlScalar, WordFormsMatchTheReferenceOnRandomShortValues) {
  // Characters that build or break the word forms; the seed is fixed so a
  // failure repeats.
  const std::string alphabet = "0123456789_-+:.eEoxbfTt nlaiNIyYO<=~";
  std::mt19937 gen(7);
  // Both bounds of the distribution are included, hence the size minus one.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), len(1, 12);
  int quoted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    for (size_t n = len(gen); n > 0; --n) s += alphabet[pick(gen)];
    // Only the word forms decide these: no indicator first, no blank at
    // either end, no ": " or " #", nothing to escape.
    if (s.front() == '-' || s.front() == ':' || s.front() == ' ' || s.back() == ' ' || s.back() == ':' ||
        s.find(": ") != std::string::npos) {
      // Skipping a leading '-' also drops negative numbers from the sample; the fixed word list in
      // the next test has "-1", "-2.5e-3" and "-.Inf" for them.
      continue;
    }
    bool want = nonStringWordByRegex(s);
    quoted += want;
    ASSERT_EQ(yamlNeedsQuotes(s), want) << s;
  }
  EXPECT_GT(quoted, 1000);  // the sample reaches the word forms
}

TEST(YamlScalar, QuotesWordsThatReadBackAsOtherTypes) {
  const char* words[] = {
      "yes", "Yes", "YES", "no", "No", "NO", "y", "Y", "n", "N", "on", "On", "ON", "off", "Off", "OFF",
      "true", "True", "TRUE", "false", "False", "FALSE", "~", "null", "Null", "NULL",
      "0", "7", "-1", "+1", "012", "08", "0o17", "0x1F", "0x_1f", "0b101", "1_000", "190:20:30", "1:30",
      "1.5", ".5", "1.", "-2.5e-3", "1e3", "1E+3", "6.8523015e+5", "190:20:30.15", ".inf", "-.Inf", "+.INF",
      ".nan", ".NaN", "2001-12-14", "2001-12-14t21:59:43.10-05:00", "<<", "=",
  };
  // None of these words holds a character that needs an escape, so the expected text is the word
  // between two quotes.
  for (const char* w : words) EXPECT_EQ(yamlScalar(w), std::string("\"") + w + "\"") << w;
  // Near misses of the word forms must stay plain, for example "1.2.3a", where the final letter
  // breaks the float form.
  for (const char* plain : {"yess", "nope", "onoff", "1a", "0x", "1.2.3a", "+", "db1", "v1.2", "0xg"}) {
    EXPECT_EQ(yamlScalar(plain), plain) << plain;
  }
}

TEST(NaturalLess, OrdersDigitRunsByValue) {
  std::vector<std::string> names = {"db10", "db2", "db1", "a", "B", "db02x", "db2a", "", "db", "x9", "x10y"};
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return naturalLess(a, b); });
  // "db2" comes before "db10" because 2 is less than 10, and "db2a" before "db02x" because 2 and
  // 02 have equal value and the letters after them decide. "a" before "B" shows that letters are
  // not ordered by byte value.
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "B", "db", "db1", "db2", "db2a", "db02x", "db10", "x9",
                                             "x10y"}));
  // std::sort needs a strict order, in which nothing is less than itself.
  EXPECT_FALSE(naturalLess("db2", "db2"));
  EXPECT_NE(naturalLess("db01", "db1"), naturalLess("db1", "db01"));  // total, not tied
}

// Values a user can type into the setup page, awkward for YAML in every way.
std::vector<std::string> awkwardValues() {
  // Some entries are not valid UTF-8, such as the lone \xC3. Literals are split after a hex escape
  // where the next letter would be read as another hex digit, as in "a\x7f" "b".
  std::vector<std::string> v = {
      "", " ", "  lead", "trail  ", " both ", "a: b", "a:b", "a :b", "key:", ":", "::", "a #b", "a#b", "#",
      "# comment", "'", "''", "\"", "\"\"", "'single'", "\"double\"", "it's", "back\\slash", "\\", "\\\\",
      "\\n", "tab\tin", "\t", "line\nbreak", "\r\n", "caf\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC",
      "\xF0\x9F\x98\x80 emoji", "\xC2\xA0nbsp\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8", "\xEF\xBB\xBF",
      "123", "0x10", "1e3", "1_000", "012", "+1", "-1", ".inf", ".nan", "1:30", "3.14", "2001-12-14",
      "yes", "No", "ON", "off", "y", "N", "true", "FALSE", "~", "null", "Null", "<<", "=",
      "-", "--", "---", "- x", "-x", "?", "? x", "?x", "[", "[a]", "]", "{", "{a: b}", "}", ",", ",x", "a,b",
      "*", "*alias", "&", "&anchor", "!", "!tag", "!!str", "|", "| x", ">", ">-", "%", "%YAML 1.2", "@",
      "@home", "`", "`cmd`", "...", ". . .", "a\x7f" "b", std::string("nul\0in", 6), "\x1b[0m", "bad\xff\xfeutf8", "\xC3",
      "wss://h:443/ws/tunnels?x=1#f", "db01\\SQLEXPRESS", "[::1]:5432", "host:5432", "10.0.0.5:5432",
      "C:\\path\\file", "%3A", "a&b*c!d|e>f%g@h`i", "x: [1, 2]", "x: {y: z}", "\"unclosed", "'unclosed",
      std::string(3000, 'x'), std::string(1500, 'y') + " " + std::string(1500, 'z'),
  };
  return v;
}

class RoundTripTest : public ::testing::Test {
 protected:

  // Saves and reloads one configuration. The result is compared with a normalized copy of the
  // input, so that changes made by normalizeConfig do not count as losses. A failed ASSERT here
  // leaves just this helper, and the caller's loop goes on with its next value.
  void expectRoundTrip(const Config& cfg) {
    std::string path = (dir_ / "config.yaml").string();
    ASSERT_FALSE(saveConfig(path, cfg));
    Config back;
    Error err = loadConfig(path, back);
    ASSERT_FALSE(err) << err.text() << "\n" << configFileText(cfg);
    Config want = cfg;
    normalizeConfig(want);
    EXPECT_EQ(back, want) << configFileText(cfg);
  }

  cvtest::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(RoundTripTest, AwkwardValuesComeBackUnchanged) {
  for (const auto& v : awkwardValues()) {
    SCOPED_TRACE(v);
    // The value stands in every string field, as a target name and as a target address. The script
    // runner flag follows the parity of the length, so both settings get saved.
    expectRoundTrip(Config{v, v, v, {{v, v}, {"k", v}}, v.size() % 2 == 0});
  }
}

// Strings glued together at random from the pieces that matter to YAML; the
// seed is fixed so a failure repeats.
TEST_F(RoundTripTest, RandomCombinationsComeBackUnchanged) {
  const std::vector<std::string> pieces = {
      " ", ":", "#", "-", "?", "'", "\"", "\\", "\t", "\n", "\r", ",", "[", "]", "{", "}", "&", "*", "!",
      "|", ">", "%", "@", "`", "~", ".", "0", "1", "x", "e", "0x", "yes", "no", "null", "\xC3\xA9",
      "\xE2\x80\xA8", "\xC2\x85", "\x7f",
  };
  std::mt19937 gen(20240611);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), len(1, 6);
  for (int round = 0; round < 20; ++round) {
    Config cfg;
    for (int i = 0; i < 100; ++i) {
      std::string s;
      for (size_t n = len(gen); n > 0; --n) s += pieces[pick(gen)];
      // Equal strings share one map entry, so a round can hold fewer than 100 targets.
      cfg.Targets[s] = s;
      if (i == 0) cfg.TunnelID = cfg.APIKey = s;
    }
    expectRoundTrip(cfg);
  }
}

// Every string the writer leaves plain is read by yaml-cpp as a plain scalar
// with exactly that text, as a value and as a key.
TEST(YamlScalar, PlainStringsReadBackAsThemselves) {
  for (const auto& v : awkwardValues()) {
    if (yamlNeedsQuotes(v)) continue;
    // The last argument is the indentation in spaces.
    YAML::Node value = YAML::Load(yamlMappingEntry("k", v, 0))["k"];
    EXPECT_EQ(value.Scalar(), v);
    // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!", so this proves
    // that no quotes were written.
    EXPECT_EQ(value.Tag(), "?");
    YAML::Node doc = YAML::Load(yamlMappingEntry(v, "x", 0));
    EXPECT_EQ(doc.begin()->first.Scalar(), v);
  }
}

// Values far longer than any stack: the writer must decide their quoting
// without recursing per character.
TEST_F(RoundTripTest, VeryLongValuesComeBackUnchanged) {
  // The three values differ in how they end: the digits are a number throughout, the second stops
  // being a date at its first x, and the third is a timestamp because anything may follow the T.
  const std::string digits(200000, '7');
  const std::string dated = "2026-12-15" + std::string(200000, 'x');
  const std::string datedTime = "2026-12-15T" + std::string(200000, '1');
  for (const std::string& v : {digits, dated, datedTime}) {
    expectRoundTrip(Config{"site", "wss://h/ws/tunnels", v, {{"db", v}}, false});
  }
}

TEST(YamlMappingEntry, LongKeysUseTheExplicitForm) {
  // YAML limits a key written directly before its colon to 1024 characters. One more and the entry
  // needs the "? " form with the value on a line of its own.
  std::string k1024(1024, 'k'), k1025(1025, 'k');
  EXPECT_EQ(yamlMappingEntry(k1024, "v", 2), "  " + k1024 + ": v\n");
  EXPECT_EQ(yamlMappingEntry(k1025, "", 2), "  ? " + k1025 + "\n  : \"\"\n");
  EXPECT_EQ(YAML::Load(yamlMappingEntry(k1025, "v", 0))[k1025].Scalar(), "v");
}

}  // namespace
}  // namespace cv
