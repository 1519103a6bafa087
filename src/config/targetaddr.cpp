/*
 * Recognises two forms of target address: a host and SQL instance joined by a backslash, checked
 * strictly, and a URL, from which the host part is taken.
 */
#include "config/targetaddr.h"

#include "base/text.h"
#include "base/url.h"

namespace cv {
namespace {

constexpr size_t kMaxInstanceName = 32;

// Whether `s` holds Unicode white space anywhere: at some position trimSpace
// (which knows the white space set) has something to remove.
bool hasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rest = s.substr(i);
    std::string_view trimmed = trimSpace(rest);
    if (trimmed.data() != rest.data() || trimmed.size() != rest.size()) return true;
  }
  return false;
}

}  // namespace

bool parseSQLInstance(std::string_view addr, SQLInstance& out) {
  std::string_view s = trimSpace(addr);
  // The first backslash splits; a second one lands in the instance and is refused below. `out` is
  // written only on success.
  size_t slash = s.find('\\');
  if (slash == std::string_view::npos) return false;
  std::string_view host = s.substr(0, slash), instance = s.substr(slash + 1);
  if (host.empty() || instance.empty() || instance.size() > kMaxInstanceName) return false;
  if (host.find_first_of("\\/:") != std::string_view::npos) return false;
  if (instance.find_first_of("\\/:;") != std::string_view::npos) return false;
  if (hasSpace(host) || hasSpace(instance)) return false;
  out = SQLInstance{std::string(host), std::string(instance)};
  return true;
}

std::string extractHostPort(std::string_view addr) {
  Url u;
  if (!parseUrl(addr, u) && !u.host.empty()) return u.host;
  return std::string(addr);
}

}  // namespace cv
