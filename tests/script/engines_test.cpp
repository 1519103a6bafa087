/*
 * Checks the conversion between UTF-8 and UTF-16LE, the lookup of interpreter programs, and the
 * list of script engines that rests on both. The conversion tests are plain tables. The lookup
 * tests change SystemRoot, PATH or the current folder, which belong to the whole process, so each
 * change is undone within its test. An engine bundles arguments, a file extension, a cscript check
 * and the functions encode, decode and resolve; the tests call these directly and run no script.
 * Which engines are listed depends on the global desktopMode.
 */
#include "script/engines.h"

// GCC 12 reports a false -Warray-bounds or -Wstringop-overflow from inside
// std::string where ScriptHostPathComesFromSystemRoot joins strings. It
// reports them when the file is done, so the setting holds for the whole file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

#include "base/modes.h"
#include "base/text.h"
#include "script/script_fixture.h"
#include "support/process.h"
#include "tunnel/control.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {
namespace {

using cvtest::ScopedEnv;

// Builds the string byte by byte so that zero bytes stay in it; a plain literal would end at the
// first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Each invalid byte becomes its own U+FFFD, so the three bytes of an encoded surrogate give FD FF
// three times. A code point past U+FFFF is split in two: 0x1F600 - 0x10000 = 0xF600, whose upper
// ten bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00, written as 3D D8 00 DE.
TEST(UTF16, EncodeStartsWithTheByteOrderMarkAndWritesLowBytesFirst) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", bytes({0xFF, 0xFE})},
      {"A", bytes({0xFF, 0xFE, 0x41, 0x00})},
      {"\xC3\xA9\xE2\x82\xAC", bytes({0xFF, 0xFE, 0xE9, 0x00, 0xAC, 0x20})},       // é €
      {"\xF0\x9F\x98\x80", bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE})},          // U+1F600 as a pair
      {"a\xFFz", bytes({0xFF, 0xFE, 0x61, 0x00, 0xFD, 0xFF, 0x7A, 0x00})},        // invalid byte
      {"\xED\xA0\x80", bytes({0xFF, 0xFE, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF})},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(encodeUTF16LE(c.in), c.out) << quote(c.in);
}

// The mark is decoded like any other character, so FF FE comes out as EF BB BF. An unpaired
// surrogate gives one U+FFFD, and the unit after it is still decoded by itself: 3D D8 41 00 yields
// the replacement and then "A".
TEST(UTF16, DecodeKeepsTheMarkDropsAnOddByteAndReplacesLoneSurrogates) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {bytes({0xFF, 0xFE, 0x68, 0x00, 0x69, 0x00}), "\xEF\xBB\xBFhi"},
      {bytes({0x68, 0x00, 0x69}), "h"},
      {bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},
      {bytes({0x3D, 0xD8, 0x41, 0x00}), "\xEF\xBF\xBD" "A"},  // high surrogate, then no low one
      {bytes({0x00, 0xDE, 0x41, 0x00}), "\xEF\xBF\xBD" "A"},  // low surrogate alone
      {bytes({0x41, 0x00, 0x3D, 0xD8}), "A\xEF\xBF\xBD"},     // high surrogate at the end
      {bytes({0xE9, 0x00, 0x0A, 0x00}), "\xC3\xA9\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUTF16LE(c.in), c.out) << quote(c.in);
}

TEST(UTF16, RoundTripOfValidText) {
  std::string text = "line 1\r\nZ\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80";
  // Not an identity: encoding adds the mark and decoding keeps it, so the result is three bytes
  // longer than the text.
  EXPECT_EQ(decodeUTF16LE(encodeUTF16LE(text)), "\xEF\xBB\xBF" + text);
}

class Engines : public ::testing::Test {
 protected:
  // A failed ASSERT leaves a test early, so the reset sits here; otherwise desktop mode would stay
  // on for the tests that follow.
  void TearDown() override { desktopMode = false; }
  cvtest::TempDir root;
};

TEST_F(Engines, ScriptHostPathComesFromSystemRoot) {
  ScopedEnv env("SystemRoot", cvtest::scriptHostRoot());
  std::string path;
  // An Error counts as true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(windowsTool("System32", "cscript.exe", path));
  EXPECT_EQ(path, cvtest::scriptHostRoot() + "/System32/cscript.exe");
  Error err = windowsTool("SysWOW64", "cscript.exe", path);
  EXPECT_EQ(errorText(err), "script host not found: " + cvtest::scriptHostRoot() + "/SysWOW64/cscript.exe");
}

// Without SystemRoot the joined path is the relative "System32/cscript.exe". The test puts a file
// of that name in the current folder, so a lookup that merely asked whether the path exists would
// find it and run whatever lies there.
TEST_F(Engines, WithoutSystemRootNothingIsFoundNotEvenInTheCurrentFolder) {
  ScopedEnv env("SystemRoot", std::nullopt);
  std::filesystem::create_directories(root.path() + "/System32");
  root.write("System32/cscript.exe", "#!/bin/sh\n");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  std::string path;
  Error err = windowsTool("System32", "cscript.exe", path);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(errorText(err), "script host not found: System32/cscript.exe");
}

TEST_F(Engines, BashIsFoundOnThePathButNotInRelativeFolders) {
  std::string path;
  {
    // The missing first folder has to be skipped, not end the search.
    ScopedEnv env("PATH", "/nonexistent:/usr/bin:/bin");
    ASSERT_FALSE(unixTool("bash", path));
    EXPECT_TRUE(path == "/usr/bin/bash" || path == "/bin/bash") << path;
  }
  root.write("bash", "#!/bin/sh\n");
  ::chmod((root.path() + "/bash").c_str(), 0755);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  Error err;
  {
    // Three entries that depend on the current folder: ".", an empty one, which by PATH convention
    // also means the current folder, and "relative". The executable "bash" written above can be
    // reached through the first two, yet must not be taken.
    ScopedEnv env("PATH", ".::relative");
    err = unixTool("bash", path);
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(errorText(err), "exec: \"bash\": executable file not found in $PATH");
}

TEST_F(Engines, OutsideDesktopModeOnlyTheScriptHostEnginesAreListedEvenWhenMissing) {
  ScopedEnv env("SystemRoot", root.path());  // an empty folder
  EXPECT_EQ(engineNames(), (std::vector<std::string>{"vbs", "vbs32"}));
  auto engines = availableScriptEngines();
  ASSERT_EQ(engines.size(), 2u);
  // Refers into the map, so the map has to stay in a local variable for as long as the engine is
  // used.
  const scriptEngine& vbs = engines.at("vbs");
  EXPECT_EQ(vbs.args, (std::vector<std::string>{"//Nologo", "//U"}));
  EXPECT_EQ(vbs.ext, ".vbs");
  EXPECT_TRUE(vbs.cscriptCheck);
  EXPECT_EQ(vbs.encode("A"), bytes({0xFF, 0xFE, 0x41, 0x00}));
  EXPECT_EQ(vbs.decode(bytes({0x41, 0x00})), "A");
  std::string path;
  // Being listed does not mean being runnable: a missing host shows up when the engine is
  // resolved.
  EXPECT_EQ(errorText(engines.at("vbs32").resolve(path)), "script host not found: " + root.path() + "/SysWOW64/cscript.exe");
}

TEST_F(Engines, DesktopModeAddsTheEnginesWhoseProgramIsFound) {
  desktopMode = true;
  std::filesystem::create_directories(root.path() + "/System32/WindowsPowerShell/v1.0");
  // An empty file is enough, because nothing here starts it.
  std::string ps = root.write("System32/WindowsPowerShell/v1.0/powershell.exe", "");
  {
    ScopedEnv env("SystemRoot", root.path());
    ScopedEnv path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(engineNames(), (std::vector<std::string>{"bash", "powershell", "vbs", "vbs32"}));
    // The script hosts are missing here, so only these two can run now.
    EXPECT_EQ(desktopEngineNames(), (std::vector<std::string>{"bash", "powershell"}));
    auto engines = availableScriptEngines();
    const scriptEngine& p = engines.at("powershell");
    EXPECT_EQ(p.args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                "Bypass", "-File"}));
    EXPECT_EQ(p.ext, ".ps1");
    EXPECT_FALSE(p.cscriptCheck);
    // PowerShell text keeps its bytes, even the invalid FF, and just gets the preamble in front,
    // whereas the vbs engine converts its text to UTF-16LE.
    std::string encoded = p.encode("x\xFF");
    ASSERT_EQ(powershellPreamble.size(), 72u);
    EXPECT_EQ(encoded, std::string(powershellPreamble) + "x\xFF");
    EXPECT_EQ(encoded.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(p.decode("\xFF\xFE"), "\xFF\xFE");
    EXPECT_EQ(engines.at("bash").ext, ".sh");
    EXPECT_TRUE(engines.at("bash").args.empty());
  }
  // Both programs are out of reach now although desktopMode is still on, so the list shrinks back
  // to the two script host engines.
  ScopedEnv env("SystemRoot", std::nullopt);
  ScopedEnv path("PATH", root.path());  // no bash there
  EXPECT_EQ(engineNames(), (std::vector<std::string>{"vbs", "vbs32"}));
  std::vector<std::string> none = desktopEngineNames();
  EXPECT_TRUE(none.empty());
  // An empty list must be sent as [], not as null or as a missing key.
  EXPECT_NE(encodeRegisterMessage({}, none).find(R"("engines":[])"), std::string::npos);
}

}  // namespace
}  // namespace cv
