// URL parsing and host:port handling with the behaviours the program relies
// on: "h:443" is scheme "h" with no host; "[::1]:80" is a bracketed IPv6 host;
// the scheme is lower-cased; a port must be digits.
#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace cv {

struct Url {
  std::string scheme;    // lower case
  std::string opaque;    // text after "scheme:" when it does not begin with "/"
  std::string user;      // user information before "@", as written (may be empty)
  bool hasUser = false;
  std::string host;      // host or host:port, IPv6 in brackets
  std::string path;      // decoded path
  std::string rawPath;   // path as written when it differs from the encoded form
  std::string rawQuery;  // without "?"
  bool forceQuery = false;
  std::string fragment;  // without "#"
  bool hasFragment = false;

  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // port digits, or empty
  std::string string() const;    // standard text form
  std::string escapedPath() const;
  std::string requestUri() const;  // path ("/" when empty) and query, as sent in a request line
};

// Parses `raw` as a URL reference. Errors read like
// `parse "x": first path segment in URL cannot contain colon`.
Error parseUrl(std::string_view raw, Url& out);

// `raw` without the user information ("user:password@") when it is a URL
// that has one; anything else unchanged. For texts that are logged.
std::string withoutUserInfo(std::string_view raw);

// The file: URL of an absolute path, a Linux one ("/tmp/a b") or a Windows
// one ("C:\\Temp\\a b", backslashes or slashes): "file:///tmp/a%20b",
// "file:///C:/Temp/a%20b".
std::string fileUrl(std::string_view path);

// Whether `host` (a host name or IP address, IPv6 without brackets) names
// this machine's loopback interface by its text alone: "localhost", a name
// ending in ".localhost", 127.0.0.0/8 or ::1. No lookup is made.
bool isLoopbackHost(std::string_view host);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port"; errors such as "address x: missing port in
// address".
Error splitHostPort(std::string_view hostport, HostPort& out);

// Joins host and port, bracketing a host that contains ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace cv
