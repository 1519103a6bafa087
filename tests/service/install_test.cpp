#include "service/install.h"

#include "service/systemd.h"
#include "support/process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {
namespace {

// In a unit file % starts a specifier and $ a variable, so each is doubled to stand for itself:
// 100%$HOME becomes 100%%$$HOME. An empty word becomes "", as it would otherwise vanish from the
// command line.
TEST(SystemdQuote, EveryWordQuotedWithSpecifiersAndVariablesDoubled) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"/opt/corvellan-gateway/corvellan-gateway", R"("/opt/corvellan-gateway/corvellan-gateway")"},
      {"", R"("")"},
      {"/a b/100%$HOME", R"("/a b/100%%$$HOME")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"l\nt\tc\x01", R"("l\nt\tc\x01")"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdQuote(c.word), c.quoted) << c.word;
}

TEST(ServiceUnit, RunsTheProgramWithItsConfigurationAsANotifyService) {
  std::string unit = serviceUnitText("/opt/c g/corvellan-gateway", "/var/lib/c%g/config.yaml");
  for (const char* line : {"Type=notify\n", "ExecStart=\"/opt/c g/corvellan-gateway\" -config \"/var/lib/c%%g/config.yaml\"\n",
                           "ExecReload=/bin/kill -HUP $MAINPID\n", "Restart=on-failure\n", "RestartSec=5\n", "UMask=0077\n",
                           "RuntimeDirectory=corvellan-gateway\n", "RuntimeDirectoryMode=0755\n",
                           "WantedBy=multi-user.target\n", "Description=corvellan Secure Gateway\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
}

TEST(ServiceFolders, AFolderOfAnotherUserIsRefused) {
  cvtest::TempDir dir;
  // A folder that does not exist yet is no error.
  EXPECT_FALSE(checkDirOwner(dir.path() + "/not-yet"));
  EXPECT_FALSE(checkDirOwner(dir.path()));  // root's
  const std::string theirs = dir.path() + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  Error err = checkDirOwner(theirs);
  EXPECT_EQ(err.text(), theirs + " already exists and belongs to nobody, not to root. Delete the folder and run the "
                                 "command again");
  // protectDir does not refuse a foreign folder but takes it over, so checkDirOwner has to be
  // called first.
  ASSERT_FALSE(protectDir(theirs));
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CopySelf, CopiesTheRunningProgramAndReusesALeftoverTemporaryCopy) {
  cvtest::TempDir dir;
  const std::string dst = dir.path() + "/prog";
  dir.write("prog.new", "leftover of an interrupted copy, longer than nothing");
  ASSERT_FALSE(copySelf(dst));
  // The program is first written to "prog.new", which must be gone once the copy is in place.
  EXPECT_FALSE(std::ifstream(dst + ".new").good());
  // Starts as true so that the false checked below must have been set by the call. A copy is a
  // different file even if its size is the same.
  bool same = true;
  ASSERT_FALSE(sameFile("/proc/self/exe", dst, same));
  EXPECT_FALSE(same);
  struct stat a {}, b {};
  ASSERT_EQ(::stat("/proc/self/exe", &a), 0);
  ASSERT_EQ(::stat(dst.c_str(), &b), 0);
  EXPECT_EQ(a.st_size, b.st_size);
  EXPECT_EQ(b.st_mode & 0777, 0755u);
  EXPECT_TRUE(sameFile(dst, dir.path() + "/none", same));
}

TEST(ServiceLog, TextSinceTheStartOrTheWholeFileAfterARotation) {
  cvtest::TempDir dir;
  const std::string path = dir.write("gateway.log", "before\nafter\n");
  std::string text;
  // "before\n" is 7 bytes long, so offset 7 is where "after" starts. Offset 13 is the end of the
  // file and gives empty text.
  ASSERT_FALSE(logTextSince(path, 7, text));
  EXPECT_EQ(text, "after\n");
  ASSERT_FALSE(logTextSince(path, 13, text));
  EXPECT_EQ(text, "");
  dir.write("gateway.log", "new\n");
  // The file now has 4 bytes, fewer than the offset 13, so it cannot be the one that was measured,
  // and all of it is returned.
  ASSERT_FALSE(logTextSince(path, 13, text));
  EXPECT_EQ(text, "new\n");
  EXPECT_TRUE(logTextSince(dir.path() + "/none", 0, text));
}

}  // namespace
}  // namespace cv
