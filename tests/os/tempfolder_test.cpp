/*
 * Creates temporary folders under different TMPDIR values and checks their name, place,
 * permissions and error text. ScopedEnv holds each value for its scope.
 */
#include "os/tempfolder.h"

#include "script/script_fixture.h"
#include "support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace cv {
namespace {

namespace fs = std::filesystem;

TEST(MakeTempFolder, ANewPrivateFolderUnderTmpdirEachTime) {
  cvtest::TempDir tmp;
  cvtest::ScopedEnv env("TMPDIR", tmp.path());
  std::string a, b;
  ASSERT_FALSE(makeTempFolder("cv-x-", a));
  ASSERT_FALSE(makeTempFolder("cv-x-", b));
  EXPECT_NE(a, b);
  for (const auto& path : {a, b}) {
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp.path()));
    EXPECT_EQ(fs::path(path).filename().string().rfind("cv-x-", 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits too, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(MakeTempFolder, ARelativeTmpdirGivesAnAbsolutePath) {
  cvtest::TempDir tmp;
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  fs::create_directory("rel");
  std::string path;
  Error err;
  {
    cvtest::ScopedEnv env("TMPDIR", "rel");
    err = makeTempFolder("cv-", path);
  }
  // Restored before the assertion, which returns on failure and would leave later tests in a
  // folder about to be removed.
  fs::current_path(cwd);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp.path()) / "rel");
}

TEST(MakeTempFolder, AMissingTmpdirIsAnError) {
  cvtest::ScopedEnv env("TMPDIR", "/nonexistent-cv");
  std::string path;
  EXPECT_EQ(errorText(makeTempFolder("cv-", path)), "mkdirtemp /nonexistent-cv/cv-*: No such file or directory");
  // A failed call must leave the caller's path empty.
  EXPECT_EQ(path, "");
}

}  // namespace
}  // namespace cv
