// The Windows program's version resource, as Explorer's file properties
// read it: the same version that the program logs and the setup page shows.
#include "base/version.h"
#include "os/winapi_windows.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <vector>
#include <windows.h>

namespace cv {
namespace {

// The program beside the folder of this test program (tests\).
std::wstring gatewayProgram() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(self).parent_path().parent_path() / L"corvellan-gateway.exe").wstring();
}

std::wstring versionString(const std::vector<char>& info, const std::wstring& name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring key = L"\\StringFileInfo\\040904B0\\" + name;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return {};
  return std::wstring(value, length > 0 ? length - 1 : 0);
}

TEST(VersionResource, TheProgramCarriesItsVersion) {
  const std::wstring program = gatewayProgram();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &handle);
  ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
  const std::wstring expected = widen(programVersion());
  EXPECT_TRUE(versionString(info, L"ProductVersion") == expected);
  EXPECT_TRUE(versionString(info, L"FileVersion") == expected);
  EXPECT_TRUE(versionString(info, L"OriginalFilename") == L"corvellan-gateway.exe");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(GATEWAY_PROJECT_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), major);
  EXPECT_EQ(LOWORD(fixed->dwProductVersionMS), minor);
  EXPECT_EQ(HIWORD(fixed->dwProductVersionLS), patch);
}

}  // namespace
}  // namespace cv
