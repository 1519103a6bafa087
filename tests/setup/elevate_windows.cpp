// The connect flow's elevated copy on Windows: started through the
// elevation prompt, hidden, with the token file; its log comes back beside
// the token and its exit code is read from its process.

#include "base/fileio.h"
#include "os/tempfolder.h"
#include "os/winapi_windows.h"
#include "service/install.h"
#include "setup/connect.h"
#include "support/wine.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace cv {
namespace {

namespace fs = std::filesystem;

// The program under test as Windows names it: a build on Linux names it by
// its Linux path, which Wine shows on drive Z.
std::string gatewayProgram() {
  std::string path = GATEWAY_BINARY;
  if (path.empty() || path[0] != '/') return path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

// A token the copy cannot read ends it with exit code 1 after it took the
// file and logged why to the log the page reads back.
TEST(ElevatedInstall, TheCopyTakesTheTokenFileAndItsLogAndExitCodeComeBack) {
  if (!cvtest::underWine()) {
    GTEST_SKIP() << "outside Wine the elevation prompt would wait for a person: the elevated copy is not started";
  }
  std::string folder;
  ASSERT_FALSE(makeTempFolder("corvellan-gateway-install-", folder));
  const std::string token = folder + "\\token";
  ASSERT_FALSE(createPrivateFile(token, "cvi1.not a token"));
  ASSERT_FALSE(createPrivateFile(token + ".log", ""));
  int startedCalls = 0, exitCode = -1;
  Error err = runElevatedInstall(gatewayProgram(), false, token, [&] { ++startedCalls; }, exitCode);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(startedCalls, 1);
  EXPECT_EQ(exitCode, 1);
  const std::vector<std::string> lines = installLogLines(token + ".log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Not installed: ", 0), 0u) << lines.back();
  EXPECT_EQ(installOutcome(exitCode, lines).phase, "failed");
  fs::remove_all(widen(folder));
}

TEST(ElevatedInstall, AProgramThatCannotBeStartedIsAnErrorNotAnExitCode) {
  int exitCode = -1;
  Error err = runElevatedInstall("C:\\nowhere\\corvellan-gateway.exe", false, "C:\\nowhere\\token", [] {}, exitCode);
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.is(errApprovalDeclined()));
  EXPECT_EQ(exitCode, -1);
}

// The hand-over folder and the token in it are for the user's account alone.
TEST(ElevatedInstall, TheHandOverFolderAndTokenAreTheUsersAlone) {
  if (cvtest::underWine()) {
    GTEST_SKIP() << "Wine does not apply access lists: the hand-over folder's and token's access lists are not "
                    "checked";
  }
  std::string folder;
  ASSERT_FALSE(makeTempFolder("corvellan-gateway-install-", folder));
  const std::string token = folder + "\\token";
  ASSERT_FALSE(createPrivateFile(token, "cvi1.x"));
  std::vector<unsigned char> user;
  ASSERT_FALSE(processUserSid(GetCurrentProcess(), user));
  for (const std::string& path : {folder, token}) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << path << ": no access list lets everyone in";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &ace));
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      EXPECT_TRUE(EqualSid(&allowed->SidStart, user.data())) << path << ": access for another account";
    }
    LocalFree(sd);
  }
  fs::remove_all(widen(folder));
}

}  // namespace
}  // namespace cv
