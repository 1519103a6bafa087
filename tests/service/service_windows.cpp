// The Windows service's own facilities: the status pipe, and the data
// folder's owner check and access rule.

#include "base/log.h"
#include "os/winapi_windows.h"
#include "service/install.h"
#include "service/registration.h"
#include "service/service.h"
#include "service/statussocket.h"
#include "support/wine.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace cv {
namespace {

namespace fs = std::filesystem;

std::string uniquePipe(const char* what) {
  return "\\\\.\\pipe\\corvellan-gateway-test-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

// A client that opens the pipe and never reads must not hold up the next
// one, also when the snapshot is larger than the pipe's buffer.
TEST(StatusPipe, EveryReaderGetsOneSnapshotEvenBesideAStalledOne) {
  const std::string path = uniquePipe("stalled");
  Config cfg{"site-a", "wss://user:secret@h/ws/tunnels", "cvk_secret", {{"db", "d:1"}, {"runner", "r:1"}}, false};
  // Large log ring entries make the snapshot larger than the pipe's buffer;
  // they go to the ring alone.
  setLogOutput(recentLogsSink());
  for (int i = 0; i < 400; i++) logLine(std::string(4000, 'x'));
  setLogOutput(stderrSink());
  ASSERT_FALSE(serveStatusPipe(cfg, path));

  HANDLE stalled = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 50 && stalled == INVALID_HANDLE_VALUE; ++attempt) {
    stalled = CreateFileW(widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (stalled == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(stalled, INVALID_HANDLE_VALUE);

  serviceSnapshot a, b;
  std::thread other([&] { EXPECT_TRUE(readSnapshotFrom(path, b)); });
  EXPECT_TRUE(readSnapshotFrom(path, a));
  other.join();
  EXPECT_EQ(a.TunnelID, "site-a");
  EXPECT_EQ(b.Targets, (std::map<std::string, std::string>{{"db", "d:1"}}));
  EXPECT_EQ(a.ServerURL, "wss://h/ws/tunnels");
  EXPECT_GT(a.Logs.size(), 1u);
  std::string text;
  ASSERT_TRUE(readStatusOnce(path, 64 << 20, text));
  EXPECT_GT(text.size(), 1u << 20) << "the snapshot is to be larger than the pipe's buffer";
  EXPECT_EQ(text.find("secret"), std::string::npos);
  CloseHandle(stalled);

  serviceSnapshot none;
  EXPECT_FALSE(readSnapshotFrom(uniquePipe("nobody"), none));
}

// Started from a console, not by the service control manager: nothing
// happens (a service run would end this process through the dispatcher's
// failure), and the log goes where it went.
TEST(ServiceRun, OutsideTheServiceManagerNothingHappens) {
  auto before = std::make_shared<std::string>();
  struct Keep : LogSink {
    std::shared_ptr<std::string> text;
    bool writeEntry(std::string_view entry) override {
      text->append(entry);
      return true;
    }
  };
  auto sink = std::make_shared<Keep>();
  sink->text = before;
  setLogOutput(sink);
  EXPECT_FALSE(maybeRunAsService(""));
  logLine("after the check");
  flushLog();
  setLogOutput(stderrSink());
  EXPECT_NE(before->find("after the check"), std::string::npos);
}

// A folder that exists must be the system's or the Administrators'; one made
// by this user is refused with the user's name.
// The data folder's access rule as the system reads it: owned by the
// Administrators group, a protected list, full access for the system account
// and the Administrators group alone, inherited by files and folders. (Wine
// reads such a rule though it does not apply it to files.)
TEST(ServiceFolders, TheAccessRuleMeansWhatItSays) {
  const std::wstring rule(kDataDirAccessRule.begin(), kDataDirAccessRule.end());
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(rule.c_str(), SDDL_REVISION_1, &sd, nullptr));
  std::unique_ptr<void, decltype(&LocalFree)> owned(sd, &LocalFree);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  EXPECT_TRUE(owner && IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the list must not take entries from the parent folder";
  BOOL present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  ASSERT_EQ(dacl->AceCount, 2);
  const WELL_KNOWN_SID_TYPE who[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &entry));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << i;
    EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << i;
    EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, who[i])) << i;
  }
}

TEST(ServiceFolders, AFolderOfAnotherOwnerIsRefusedAndAMissingOneAccepted) {
  const fs::path base = fs::temp_directory_path() / ("corvellan-owner-test-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(base);
  EXPECT_FALSE(checkDirOwner(narrow((base / "missing" / "deeper").wstring())));
  fs::create_directories(base);
  const std::string dir = narrow(base.wstring());
  // Its owner is this user, or the Administrators group when an elevated
  // administrator made it.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR ownerSd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(base.wstring().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                  nullptr, nullptr, &ownerSd),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountSidW(nullptr, owner, name, &nameLen, domain, &domainLen, &use));
  const bool administrative = IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  LocalFree(ownerSd);
  Error err = checkDirOwner(dir);
  if (administrative) {
    EXPECT_FALSE(err) << "a folder of the system account or the Administrators group is accepted";
  } else {
    EXPECT_EQ(err.text(), dir + " already exists and belongs to " + narrow(domain) + "\\" + narrow(name) +
                              ", not to an administrator. Delete the folder and run the command again");
  }

  // Elevated, the access rule is set: owner and list as the rule says.
  Error protectedErr = protectDir(dir);
  if (!requireAdmin()) {
    fs::remove_all(base);
    GTEST_SKIP() << "not elevated: the data folder's access rule is not set";
  }
  ASSERT_FALSE(protectedErr) << protectedErr.text();
  if (cvtest::underWine()) {
    fs::remove_all(base);
    GTEST_SKIP() << "Wine does not apply access lists: the data folder's owner and access list are not checked";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(base.wstring().c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The system adds its own marks (the list is marked as inherited
  // automatically): owner, protection and entries are compared, not texts.
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::string got = narrow(text);
  LocalFree(text);
  EXPECT_EQ(got.substr(0, 6), "O:BAD:") << got;
  EXPECT_EQ(got.substr(6, 1), "P") << got;
  EXPECT_EQ(got.substr(got.find('(')), std::string(kDataDirAccessRule).substr(kDataDirAccessRule.find('('))) << got;
  LocalFree(sd);
  EXPECT_FALSE(checkDirOwner(dir));
  fs::remove_all(base);
}

}  // namespace
}  // namespace cv
