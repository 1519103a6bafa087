#include "base/url.h"

#include "base/text.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>

#include <fmt/format.h>

namespace cv {

namespace {

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" stays as it is.
bool unescape(std::string_view s, std::string& out, std::string& bad) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: "%4" fails the size test, and "%zz" the digit test.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      bad = std::string(s.substr(i, 3));
      return false;
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return true;
}

// "?", "#" and "%" need escaping, since bare they would be read as syntax when the text is parsed
// again; so do all bytes above 0x7F.
bool pathByteNeedsEscape(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

std::string escapePath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (pathByteNeedsEscape(c)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Error parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    // The port is looked for after the last "]", so the colons of an IPv6 address are not taken
    // for it.
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error::make("missing ']' in host");
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Error::make(fmt::format("invalid port {} after host", quote(colonPort)));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Error::make(fmt::format("invalid port {} after host", quote(colonPort)));
  }
  std::string bad;
  if (!unescape(host, out, bad)) return Error::make(fmt::format("invalid URL escape {}", quote(bad)));
  return {};
}

// Splits off the scheme: letters first, then letters, digits, "+", "-", ".".
Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::make("missing protocol scheme");
      scheme = toLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return {};
}

Error parseReference(std::string_view raw, Url& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return Error::make("net/url: invalid control character in URL");
  }
  std::string_view rest;
  if (auto err = getScheme(raw, u.scheme, rest)) return err;

  if (endsWith(rest, "?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!startsWith(rest, "/")) {
    if (!u.scheme.empty()) {
      // "h:443" ends here with scheme "h" and opaque "443"; host and path stay empty.
      u.opaque = std::string(rest);
      return {};
    }
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::make("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !startsWith(rest, "///")) && startsWith(rest, "//")) {
    auto authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" divides, so "//a@b@h" gives user "a@b" and host "h".
    auto at = authority.rfind('@');
    auto hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto err = parseHost(hostPart, u.host)) return err;
    if (at != std::string_view::npos) {
      u.hasUser = true;
      u.user = std::string(authority.substr(0, at));
    }
  }

  std::string bad;
  if (!unescape(rest, u.path, bad)) return Error::make(fmt::format("invalid URL escape {}", quote(bad)));
  // "/a%2Fb" decodes to "/a/b", which encodes differently, so the written form is kept. "/a%20b"
  // comes back the same and leaves rawPath empty.
  if (escapePath(u.path) != rest) u.rawPath = std::string(rest);
  return {};
}

}  // namespace

Error parseUrl(std::string_view raw, Url& out) {
  // `raw` must not view a string held by `out`, which is cleared before reading.
  out = Url{};
  auto hash = raw.find('#');
  auto main = raw.substr(0, hash);
  if (auto err = parseReference(main, out)) {
    out = Url{};
    return Error::wrap(fmt::format("parse {}: {}", quote(main), err.text()), err);
  }
  if (hash != std::string_view::npos) {
    out.hasFragment = true;
    out.fragment = std::string(raw.substr(hash + 1));
  }
  return {};
}

std::string Url::hostname() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  // "[::1]:80" loses ":80" and then its brackets. For "[::1]" the last colon gives ":1]", which is
  // no port, so only the brackets go.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (startsWith(h, "[") && endsWith(h, "]")) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return {};
}

std::string Url::escapedPath() const {
  std::string unescaped, bad;
  // rawPath counts only while it still decodes to path, so a caller that changes path does not get
  // the old text back.
  if (!rawPath.empty() && unescape(rawPath, unescaped, bad) && unescaped == path) return rawPath;
  return escapePath(path);
}

// GCC 12 reports a false -Wstringop-overflow (or -Wrestrict) from inside
// std::string's assignment of a literal in this function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string Url::requestUri() const {
  std::string uri = opaque;
  if (uri.empty()) {
    uri = escapedPath();
    if (uri.empty()) uri = "/";
  } else if (startsWith(uri, "//")) {
    uri = scheme + ":" + uri;
  }
  if (forceQuery || !rawQuery.empty()) uri += "?" + rawQuery;
  return uri;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string Url::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    std::string escaped = escapedPath();
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) out += user + "@";
      out += host;
    }
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += "/";
    if (out.empty()) {
      auto segment = std::string_view(escaped).substr(0, escaped.find('/'));
      // With nothing before it, a path "a:b" would be parsed as scheme "a"; "./a:b" keeps it a
      // path.
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Error splitHostPort(std::string_view hp, HostPort& out) {
  auto fail = [&](std::string_view why) {
    out = HostPort{};
    return Error::make(fmt::format("address {}: {}", hp, why));
  };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(missingPort);
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(missingPort);
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? tooManyColons : missingPort);
    host = hp.substr(1, end - 1);
    j = 1, k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(tooManyColons);
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.host = std::string(host);
  out.port = std::string(hp.substr(i + 1));
  return {};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // "::1" and "80" give "[::1]:80", which splitHostPort can take apart again. The host must come
  // without brackets.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string withoutUserInfo(std::string_view raw) {
  Url u;
  if (parseUrl(raw, u) || !u.hasUser) return std::string(raw);
  u.user.clear();
  // string writes "@" whenever hasUser is set, even for an empty user, so clearing the text alone
  // would not do.
  u.hasUser = false;
  return u.string();
}

namespace {

// Four decimal parts of one to three digits, none with a leading zero: the
// form Linux's parser takes. The Windows one also takes short and hex forms
// such as "127.1", which would make the answer depend on the system.
bool isDottedQuad(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  for (;;) {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    const size_t digits = i - start;
    if (digits == 0 || digits > 3 || (digits > 1 && s[start] == '0')) return false;
    if (++parts == 4) return i == s.size();
    if (i == s.size() || s[i] != '.') return false;
    i++;
  }
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string h = toLower(host);
  if (h == "localhost" || endsWith(h, ".localhost") || h == "::1") return true;
  if (!isDottedQuad(h)) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(h, ec);
  return !ec && address.is_loopback();
}

std::string fileUrl(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.starts_with('/')) p.insert(0, 1, '/');
  return "file://" + escapePath(p);
}

}  // namespace cv
