#include "base/json.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(ToJson, EscapesHtmlAndSeparatorsKeepsFieldOrder) {
  json::object o;
  o["type"] = "register";
  // Holds the HTML characters, U+2028 and U+2029, a quote, a backslash, two control characters and
  // a two-byte letter. The letter comes out as its own bytes, which is why the expected text
  // leaves the raw literal for it.
  o["note"] = "<a & b>\xE2\x80\xA8\xE2\x80\xA9\"\\\n\x01 caf\xC3\xA9";
  o["n"] = 5;
  o["ok"] = true;
  // With true an empty list is written as null, without it as [].
  o["list"] = stringList({}, true);
  o["empty"] = stringList({});
  EXPECT_EQ(toJson(o),
            R"({"type":"register","note":"\u003ca \u0026 b\u003e\u2028\u2029\"\\\n\u0001 )"
            "caf\xC3\xA9"
            R"(","n":5,"ok":true,"list":null,"empty":[]})");
}

TEST(ToJson, InvalidUtf8BecomesReplacement) { EXPECT_EQ(jsonQuote("a\xff"), R"("a\ufffd")"); }

// The size that a buffer is reserved with is the size written, for every
// form of escape.
TEST(ToJson, QuotedSizeIsWhatIsAppended) {
  const std::string_view texts[] = {"", "plain", "<a & b>", "\"\\\n\r\t\b\f\x01\x1f", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                    "\xE2\x80\xA8\xE2\x80\xA9", "a\xff\xC3", std::string_view("\0x", 2)};
  for (std::string_view s : texts) {
    std::string out = "{";
    appendJsonQuoted(out, s);
    EXPECT_EQ(out, "{" + jsonQuote(s)) << s;
    EXPECT_EQ(jsonQuotedSize(s), jsonQuote(s).size()) << s;
  }
}

// Capital B sorts before the lower-case keys, and db10 before db2, because '1' is less than '2'
// and numbers are not compared by value.
TEST(ToJson, TableKeysInByteOrder) {
  EXPECT_EQ(toJson(sortedObject({{"db2", "x"}, {"db10", "y"}, {"B", "z"}})), R"({"B":"z","db10":"y","db2":"x"})");
}

TEST(ParseJson, WholeTextOrFirstValue) {
  json::value v;
  EXPECT_FALSE(parseJson(R"( {"a":1} )", v));
  EXPECT_TRUE(parseJson(R"({"a":1} {"b":2})", v));
  EXPECT_TRUE(parseJson("{", v));
  // parseFirstJson stops after the first complete value, while parseJson above refuses a second
  // one. Empty text is an error here too.
  ASSERT_FALSE(parseFirstJson(R"({"a":1} trailing garbage)", v));
  EXPECT_EQ(v.at("a").as_int64(), 1);
  EXPECT_TRUE(parseFirstJson("", v));
  ASSERT_FALSE(parseFirstJson("42", v));
  EXPECT_EQ(v.as_int64(), 42);
}

// TYPE and Type both match "type". The test requires that one of them is found but leaves open
// which.
TEST(JsonReader, CaseInsensitiveKeysAndStrictTypes) {
  json::value v;
  ASSERT_FALSE(parseJson(R"({"TYPE":"open_tunnel","requestid":"r1","useTls":true,"unknown":[1],
                            "Type":"exact-loses-to-lowercase?"})",
                         v));
  JsonReader r(v.as_object());
  std::string type, id;
  bool tls = false;
  EXPECT_FALSE(r.get("requestId", id));
  EXPECT_EQ(id, "r1");
  EXPECT_FALSE(r.get("useTls", tls));
  EXPECT_TRUE(tls);
  EXPECT_FALSE(r.get("type", type));
  EXPECT_FALSE(type.empty());

  ASSERT_FALSE(parseJson(R"({"target":5,"flag":"yes","n":1.5,"names":["a",2]})", v));
  JsonReader bad(v.as_object());
  std::string target = "unchanged";
  bool flag = false;
  int64_t n = 0;
  std::vector<std::string> names;
  // A value of the wrong type is an error and not converted: 5 is no string, 1.5 no int64_t, and
  // one number spoils a list of strings. The target string keeps its old content.
  EXPECT_TRUE(bad.get("target", target));
  EXPECT_EQ(target, "unchanged");
  EXPECT_TRUE(bad.get("flag", flag));
  EXPECT_TRUE(bad.get("n", n));
  EXPECT_TRUE(bad.get("names", names));
}

TEST(JsonReader, NullAndMissingLeaveStringsAlone) {
  json::value v;
  ASSERT_FALSE(parseJson(R"({"a":null,"list":null,"table":{"x":"1"}})", v));
  JsonReader r(v.as_object());
  std::string a = "keep", b = "keep";
  std::vector<std::string> list{"old"};
  std::map<std::string, std::string> table;
  EXPECT_FALSE(r.get("a", a));
  EXPECT_FALSE(r.get("b", b));
  // A null list is no error, but unlike a null string it replaces the old content with an empty
  // list.
  EXPECT_FALSE(r.get("list", list));
  EXPECT_FALSE(r.get("table", table));
  EXPECT_EQ(a, "keep");
  EXPECT_EQ(b, "keep");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(table.at("x"), "1");
}

// Found by fuzzing: a token holding invalid UTF-8 did not read back the same
// after it was written again, since the writer turns such bytes into U+FFFD.
TEST(JsonReader, InvalidUtf8ReadsAsTheReplacementCharacterEverywhere) {
  json::value v;
  // The parser lets the invalid bytes through, in a table key as well; the reader replaces them
  // when the values are fetched.
  ASSERT_FALSE(parseJson("{\"s\":\"a\xff\",\"list\":[\"\xc0\"],\"table\":{\"k\xfe\":\"v\xb6\"}}", v));
  JsonReader r(v.as_object());
  std::string s;
  std::vector<std::string> list;
  std::map<std::string, std::string> table;
  ASSERT_FALSE(r.get("s", s));
  ASSERT_FALSE(r.get("list", list));
  ASSERT_FALSE(r.get("table", table));
  EXPECT_EQ(s, "a\uFFFD");
  EXPECT_EQ(list, std::vector<std::string>{"\uFFFD"});
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"k\uFFFD", "v\uFFFD"}}));
  // Writing the same bytes and parsing the result gives the same string as reading them directly,
  // so a value survives the round trip.
  ASSERT_FALSE(parseJson(jsonQuote("a\xff"), v));
  EXPECT_EQ(std::string(v.as_string()), "a\uFFFD");
}

}  // namespace
}  // namespace cv
