#include "os/users_windows.h"

#include "os/winapi_windows.h"

#include <windows.h>
#include <sddl.h>

#include <mutex>

namespace cv {

namespace {

// Every account met so far; its UserId is its place here.
std::mutex sidsMu;
std::vector<std::vector<unsigned char>> sids;

bool sidOf(UserId uid, std::vector<unsigned char>& out) {
  std::lock_guard lock(sidsMu);
  if (uid >= sids.size()) return false;
  out = sids[uid];
  return true;
}

}  // namespace

UserId userIdOfSid(const std::vector<unsigned char>& sid) {
  std::lock_guard lock(sidsMu);
  for (size_t i = 0; i < sids.size(); ++i) {
    if (sids[i] == sid) return static_cast<UserId>(i);  // a SID's bytes are its identity
  }
  sids.push_back(sid);
  return static_cast<UserId>(sids.size() - 1);
}

std::vector<UserId> invokingUsers() {
  // This process's user and the local system account, which may use
  // everything anyway (as root on Linux). An elevated run keeps the user.
  std::vector<UserId> users;
  std::vector<unsigned char> sid;
  if (!processUserSid(GetCurrentProcess(), sid)) users.push_back(userIdOfSid(sid));
  unsigned char system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system;
  if (CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size)) {
    users.push_back(userIdOfSid(std::vector<unsigned char>(system, system + size)));
  }
  return users;
}

std::string userName(UserId uid) {
  std::vector<unsigned char> sid;
  if (!sidOf(uid, sid)) return "user " + std::to_string(uid);
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid.data(), name, &nameLen, domain, &domainLen, &use)) {
    std::wstring full = domainLen > 0 ? std::wstring(domain, domainLen) + L"\\" : std::wstring();
    return narrow(full + std::wstring(name, nameLen));
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid.data(), &text)) return "user " + std::to_string(uid);
  std::string out = "user " + narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace cv
