#include "os/users.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/types.h>
#include <type_traits>
#include <unistd.h>

namespace cv {

static_assert(std::is_same_v<uid_t, UserId>, "a uid is a UserId as it is");

std::vector<uid_t> invokingUsers() {
  std::vector<UserId> users{::getuid(), 0};
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      char* end = nullptr;
      unsigned long uid = std::strtoul(v, &end, 10);
      if (end && *end == '\0') users.push_back(static_cast<uid_t>(uid));
    }
  }
  return users;
}

std::string userName(UserId uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "user " + std::to_string(uid);
}

}  // namespace cv
