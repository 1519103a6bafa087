#include "support/filemode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace cvtest {

std::string notPrivateBecause(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "stat: " + std::string(std::strerror(errno));
  const unsigned mode = st.st_mode & 0777;
  if (mode == 0600) return "";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return "mode " + std::string(text);
}

}  // namespace cvtest
