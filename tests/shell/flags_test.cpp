/*
 * Checks the flag parser on its own, without command words, and the words it accepts as booleans.
 * Each table row is parsed by a new set of three flags whose variables are then compared with the
 * row. Parser messages and the usage callback write into the same string, so their order is
 * checked too.
 */
#include "shell/flags.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv {
namespace {

using Args = std::vector<std::string>;

// The expected config, debug and rest values count only when error is empty.
struct FlagCase {
  Args args;
  std::string error;  // "" no error, "help" for a help request
  std::string config;
  bool debug = false;
  Args rest;
};

// Names each case by its command line in test listings.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << fmt::format("[{}]", fmt::join(c.args, " ")); }

class FlagParse : public ::testing::TestWithParam<FlagCase> {};

// Sorts each row into one of three results: success prints nothing, a help request prints only the
// usage, and a mistake prints its message followed by the usage.
TEST_P(FlagParse, Parses) {
  const FlagCase& c = GetParam();
  std::string output;
  FlagSet flags("corvellan-gateway", [&](std::string_view s) { output += s; });
  std::string config, tokenFile;
  bool debug = false;
  flags.stringVar(&config, "config", "", "Path to configuration file");
  flags.boolVar(&debug, "debug", false, "Enable verbose debug logging");
  // This flag serves the row where "-token-file" comes last and lacks its argument; its value is
  // not compared.
  flags.stringVar(&tokenFile, "token-file", "", "");
  flags.setUsage([&] { output += "USAGE\n"; });

  Error err = flags.parse(c.args);
  if (c.error.empty()) {
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(output, "");
  } else if (c.error == "help") {
    // Help comes back as an error of its own kind, so a caller can tell it from a mistake.
    EXPECT_TRUE(err.is(errHelp));
    EXPECT_EQ(output, "USAGE\n");  // the usage text alone
  } else {
    EXPECT_EQ(err.text(), c.error);
    EXPECT_FALSE(err.is(errHelp));
    EXPECT_EQ(output, c.error + "\nUSAGE\n");  // message, line break, usage
    return;
  }
  if (c.error.empty()) {
    EXPECT_EQ(config, c.config);
    EXPECT_EQ(debug, c.debug);
    EXPECT_EQ(flags.args(), c.rest);
  }
}

// One dash and two dashes mean the same, and messages name the flag with one: "--nosuch=1" reports
// "-nosuch". Only the first equals sign splits, so "--config=a=b.yaml" gives "a=b.yaml". Parsing
// stops at the first word that is no flag, at a lone "-", which stays in the rest, or after "--",
// which does not. It also stops at a help request, so "-nosuch" after "-h" is not reported.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagParse,
    ::testing::Values(
        FlagCase{{}, "", "", false, {}},
        FlagCase{{"-config", "a.yaml"}, "", "a.yaml", false, {}},
        FlagCase{{"--config", "a.yaml"}, "", "a.yaml", false, {}},
        FlagCase{{"-config=a.yaml"}, "", "a.yaml", false, {}},
        FlagCase{{"--config=a=b.yaml"}, "", "a=b.yaml", false, {}},
        FlagCase{{"-config="}, "", "", false, {}},
        FlagCase{{"-config", "a", "-config", "b"}, "", "b", false, {}},
        FlagCase{{"-config", "-debug"}, "", "-debug", false, {}},  // a string flag takes the next argument
        FlagCase{{"-debug", "false"}, "", "", true, {"false"}},    // a bool flag never does
        FlagCase{{"-debug=false"}, "", "", false, {}},
        FlagCase{{"--debug", "-debug=0"}, "", "", false, {}},
        FlagCase{{"-debug=0", "-debug=True"}, "", "", true, {}},
        FlagCase{{"check", "-debug"}, "", "", false, {"check", "-debug"}},
        FlagCase{{"-debug", "-", "x"}, "", "", true, {"-", "x"}},
        FlagCase{{"--", "-debug"}, "", "", false, {"-debug"}},
        FlagCase{{"-debug", "--"}, "", "", true, {}},
        FlagCase{{"-h"}, "help", "", false, {}},
        FlagCase{{"-help"}, "help", "", false, {}},
        FlagCase{{"--h"}, "help", "", false, {}},
        FlagCase{{"--help"}, "help", "", false, {}},
        FlagCase{{"-debug", "-h", "-nosuch"}, "help", "", false, {}},
        FlagCase{{"-nosuch"}, "flag provided but not defined: -nosuch", "", false, {}},
        FlagCase{{"--nosuch=1"}, "flag provided but not defined: -nosuch", "", false, {}},
        FlagCase{{"-Config", "x"}, "flag provided but not defined: -Config", "", false, {}},
        FlagCase{{"-config"}, "flag needs an argument: -config", "", false, {}},
        FlagCase{{"-debug", "-token-file"}, "flag needs an argument: -token-file", "", false, {}},
        FlagCase{{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error", "", false, {}},
        FlagCase{{"-debug="}, "invalid boolean value \"\" for -debug: parse error", "", false, {}},
        FlagCase{{"-debug=tRUE"}, "invalid boolean value \"tRUE\" for -debug: parse error", "", false, {}},
        FlagCase{{"---config"}, "bad flag syntax: ---config", "", false, {}},
        FlagCase{{"-=x"}, "bad flag syntax: -=x", "", false, {}},
        FlagCase{{"--=x"}, "bad flag syntax: --=x", "", false, {}}));

// The words are matched exactly: "tRue" and "true " with a space are refused although "true" is
// accepted.
TEST(ParseBoolWord, AcceptsExactlyTheTwelveWords) {
  for (const char* on : {"1", "t", "T", "true", "TRUE", "True"}) {
    // Starts with the opposite of the expected value, so a parser that returns true without
    // storing the result fails the test.
    bool v = false;
    EXPECT_TRUE(parseBoolWord(on, v) && v) << on;
  }
  for (const char* off : {"0", "f", "F", "false", "FALSE", "False"}) {
    bool v = true;
    EXPECT_TRUE(parseBoolWord(off, v) && !v) << off;
  }
  // Only the refusal is checked here, not what is left in v.
  for (const char* bad : {"", "yes", "on", "tRue", "2", " true", "true "}) {
    bool v = false;
    EXPECT_FALSE(parseBoolWord(bad, v)) << bad;
  }
}

}  // namespace
}  // namespace cv
