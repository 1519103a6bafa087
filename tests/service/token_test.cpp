/*
 * Checks the install token, which is "cvi1." followed by a JSON record in URL-safe base64.
 * parseInstallToken trims the text, decodes the record and normalises it into a Config;
 * encodeInstallToken goes the other way. Failures fall into three groups with their own messages:
 * no prefix, broken base64 and an unusable record. The last tests cover the base64 functions by
 * themselves, whose byte positions appear in the token's error messages.
 */
#include "service/token.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

const std::string kNotAToken = "this is not a gateway install token. Copy the whole command from corvellan again";
// Shared by records of another version and by decoded text that is not a usable record.
const std::string kDamagedOrNewer =
    "the install token is damaged or from a newer corvellan version. Download the current gateway and copy the "
    "command again";

// The position counts from 0 at the first byte after "cvi1.", not from the start of the token.
std::string damagedAt(size_t pos) {
  return "the install token is damaged (illegal base64 data at input byte " + std::to_string(pos) +
         "). Copy the whole command from corvellan again";
}

// A token around any JSON text, written as the cloud service writes it.
std::string tokenOf(const std::string& json) { return "cvi1." + base64URLEncode(json); }

// The spaces around the values are to be trimmed. The https address has no path, so normalising
// turns it into wss and adds /ws/tunnels.
const std::string kRecord =
    R"({"v":1,"serverUrl":" https://10.0.0.5 ","tunnelId":" site-a ","apiKey":"cvk_1",)"
    R"("targets":{"db":" 10.0.0.7:5432 ","web":"web:80"},"enableScriptRunner":false})";

// kRecord after normalisation.
Config expectedConfig() {
  return Config{"site-a", "wss://10.0.0.5/ws/tunnels", "cvk_1", {{"db", "10.0.0.7:5432"}, {"web", "web:80"}}, false};
}

TEST(InstallToken, AcceptedForms) {
  const std::string token = tokenOf(kRecord);
  std::string wrapped = token;
  // The later position is filled first; the other way round, the first insertion would shift it.
  wrapped.insert(30, "\r\n");
  wrapped.insert(12, "\n");
  struct Case {
    const char* name;
    std::string value;
  };
  // The base64 decoder itself refuses "=", as "QUJD=" shows further down, so the parser has to
  // remove trailing padding before it decodes.
  for (const Case& c : std::vector<Case>{
           {"plain", token},
           {"byte-order mark, spaces, trailing line end", "\xEF\xBB\xBF  " + token + "\r\n"},
           {"spaces before the byte-order mark", " \t\xEF\xBB\xBF" + token + " \n"},
           {"wrapped over lines", wrapped},
           {"= padding", token + "=="},
       }) {
    Config cfg;
    Error err = parseInstallToken(c.value, cfg);
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(cfg, expectedConfig()) << c.name;
  }
}

TEST(InstallToken, RefusedForms) {
  const std::string token = tokenOf(kRecord);
  std::string spaced = token;
  // 5 skips the prefix, so the space is byte 17 of the encoded part, as the expected message says.
  spaced.insert(5 + 17, " ");
  // These records encode with "-" and "_", which the standard alphabet writes
  // as "+" and "/".
  std::string standard = tokenOf(R"({"v":1,"apiKey":"~~~"})");
  size_t dash = standard.find('-');
  ASSERT_NE(dash, std::string::npos);
  standard[dash] = '+';
  std::string slash = tokenOf(R"({"v":1,"apiKey":"???"})");
  size_t underscore = slash.find('_');
  ASSERT_NE(underscore, std::string::npos);
  slash[underscore] = '/';
  struct Case {
    const char* name;
    std::string value;
    std::string message;
  };
  // "QUJD" decodes to "ABC", and the "R" left over holds just six bits, too few for a byte, so the
  // error names byte 4. Padding is accepted at the end but not inside, and the version must be the
  // whole number 1: "1" as text and 1.0 are both refused.
  for (const Case& c : std::vector<Case>{
           {"empty", "", kNotAToken},
           {"in double quotes", "\"" + token + "\"", kNotAToken},
           {"prefix in capitals", "CVI1." + token.substr(5), kNotAToken},
           {"other text", "corvellan-gateway install " + token, kNotAToken},
           {"space inside", spaced, damagedAt(17)},
           {"standard alphabet +", standard, damagedAt(dash - 5)},
           {"standard alphabet /", slash, damagedAt(underscore - 5)},
           {"= inside", token.substr(0, 9) + "=" + token.substr(9), damagedAt(4)},
           {"one symbol left over", "cvi1.QUJDR", damagedAt(4)},
           {"version 2", tokenOf(R"({"v":2,"tunnelId":"t"})"), kDamagedOrNewer},
           {"no version", tokenOf(R"({"tunnelId":"t","apiKey":"k"})"), kDamagedOrNewer},
           {"version as text", tokenOf(R"({"v":"1"})"), kDamagedOrNewer},
           {"version 1.0", tokenOf(R"({"v":1.0})"), kDamagedOrNewer},
           {"an array", tokenOf(R"([{"v":1}])"), kDamagedOrNewer},
           {"a string", tokenOf(R"("v")"), kDamagedOrNewer},
           {"null", tokenOf("null"), kDamagedOrNewer},
           {"not JSON", tokenOf("hello"), kDamagedOrNewer},
           {"text after the object", tokenOf(R"({"v":1} {})"), kDamagedOrNewer},
           {"target address not text", tokenOf(R"({"v":1,"targets":{"db":5432}})"), kDamagedOrNewer},
           {"switch not boolean", tokenOf(R"({"v":1,"enableScriptRunner":"true"})"), kDamagedOrNewer},
       }) {
    // Starts with a recognisable TunnelID, so a parser that filled in fields before it failed
    // would be noticed.
    Config cfg{"keep", "", "", {}, false};
    Error err = parseInstallToken(c.value, cfg);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text(), c.message) << c.name;
    EXPECT_EQ(cfg.TunnelID, "keep") << c.name << ": the result changed on failure";
  }
}

// "Targets":null counts as no targets. White space may follow the object, while a second object,
// as in the refused forms, may not.
TEST(InstallToken, KeysInAnyCaseUnknownKeysIgnoredWhiteSpaceAfterObject) {
  Config cfg;
  ASSERT_FALSE(parseInstallToken(
      tokenOf(R"({"V":1,"SERVERURL":"wss://h/ws/tunnels","TunnelId":"t","apikey":"k","extra":[1,2],)"
              R"("Targets":null,"EnableScriptRunner":true}  )" "\n"),
      cfg));
  EXPECT_EQ(cfg, (Config{"t", "wss://h/ws/tunnels", "k", {}, true}));
}

TEST(InstallToken, NoTargetsGivesConfigWithoutTargets) {
  Config cfg;
  ASSERT_FALSE(parseInstallToken(tokenOf(R"({"v":1,"serverUrl":"wss://h/ws/tunnels","tunnelId":"t","apiKey":"k"})"),
                                 cfg));
  EXPECT_TRUE(cfg.Targets.empty());
  EXPECT_EQ(cfg.TunnelID, "t");
}

// Just the prefix is looked at. A bare "cvi1." passes, so a true answer does not mean that
// parseInstallToken will accept the text.
TEST(InstallToken, IsInstallTokenTrimsAndIsCaseSensitive) {
  EXPECT_TRUE(isInstallToken("  cvi1.abc\n"));
  EXPECT_TRUE(isInstallToken("cvi1."));
  EXPECT_FALSE(isInstallToken("Cvi1.abc"));
  EXPECT_FALSE(isInstallToken("cvi1"));
  EXPECT_FALSE(isInstallToken("\"cvi1.abc\""));
}

TEST(InstallToken, EncodeWritesFieldOrderSortedTargetsEscapesAndNoPadding) {
  Config cfg{"a<b>&c", "wss://h/ws/tunnels", "k", {{"web", "w:80"}, {"db", "d:5432"}}, true};
  std::string token = encodeInstallToken(cfg);
  ASSERT_EQ(token.rfind("cvi1.", 0), 0u);
  // Neither padding nor line breaks nor symbols of the standard alphabet may appear, so the token
  // stays one unbroken word.
  EXPECT_EQ(token.find_first_of("=+/\r\n"), std::string::npos) << token;
  std::string json;
  ASSERT_FALSE(base64URLDecode(token.substr(5), json));
  EXPECT_EQ(json,
            R"({"v":1,"serverUrl":"wss://h/ws/tunnels","tunnelId":"a\u003cb\u003e\u0026c","apiKey":"k",)"
            R"("targets":{"db":"d:5432","web":"w:80"},"enableScriptRunner":true})");

  // An empty target map is written as null, which the parser reads back as empty.
  ASSERT_FALSE(base64URLDecode(encodeInstallToken(Config{"t", "", "", {}, false}).substr(5), json));
  EXPECT_EQ(json, R"({"v":1,"serverUrl":"","tunnelId":"t","apiKey":"","targets":null,"enableScriptRunner":false})");
}

TEST(InstallToken, RoundTripGivesTheSameConfig) {
  // The addresses are already in normalised form, which is why they come back unchanged. The
  // values include a backslash, non-ASCII letters and characters that JSON escapes.
  for (const Config& cfg : {Config{"site", "wss://h:8443/ws/tunnels", "cvk_x", {{"db", "h\\SQLEXPRESS"}}, false},
                            Config{"\xC3\xA9t\xC3\xA9", "ws://127.0.0.1:9/ws/tunnels", "k<&>", {}, true}}) {
    Config back;
    ASSERT_FALSE(parseInstallToken(encodeInstallToken(cfg), back));
    EXPECT_EQ(back, cfg);
  }
}

// Line breaks are skipped but still count in the reported position: in "QUJD\nR" the lone "R" is
// byte 5. "QR" gives the bits 010000 010001; the first eight are "A" and the other four, 0001, are
// ignored, so it decodes like "QQ". "_-8" is 63, 62, 60, whose first sixteen bits are FF EF.
TEST(Base64URL, DecodesQuantaAndReportsTheFailingByte) {
  struct Case {
    std::string in;
    std::string out;  // expected bytes, or the error text
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", true},
           {"QQ", "A", true},
           {"QR", "A", true},  // unused low bits are not checked
           {"QUI", "AB", true},
           {"QUJD", "ABC", true},
           {"Q\r\nQ", "A", true},
           {"QU\nJD\n", "ABC", true},
           {"_-8", "\xFF\xEF", true},
           {"Q", "illegal base64 data at input byte 0", false},
           {"QUJDR", "illegal base64 data at input byte 4", false},
           {"QUJD\nR", "illegal base64 data at input byte 5", false},
           // The end is reached one byte later, after the skipped line break.
           {"QUJDR\n", "illegal base64 data at input byte 5", false},
           {"QU JD", "illegal base64 data at input byte 2", false},
           {"QUJD=", "illegal base64 data at input byte 4", false},
           {"QUJD+A", "illegal base64 data at input byte 4", false},
           {"\xC3\xA9", "illegal base64 data at input byte 0", false},
       }) {
    std::string out = "unchanged";
    Error err = base64URLDecode(c.in, out);
    if (c.ok) {
      EXPECT_FALSE(err) << c.in << ": " << err.text();
      EXPECT_EQ(out, c.out) << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.text(), c.out) << c.in;
    }
  }
}

TEST(Base64URL, EncodesWithoutPadding) {
  EXPECT_EQ(base64URLEncode(""), "");
  EXPECT_EQ(base64URLEncode("A"), "QQ");
  EXPECT_EQ(base64URLEncode("AB"), "QUI");
  EXPECT_EQ(base64URLEncode("ABC"), "QUJD");
  // The 24 bits split into 111111 and three times 111110, that is 63 and three times 62, so both
  // symbols special to this alphabet appear.
  EXPECT_EQ(base64URLEncode("\xFF\xEF\xBE"), "_---");
}

}  // namespace
}  // namespace cv
