// Error values: a text for people, an optional wrapped cause, and an optional
// kind, so that callers can ask whether an error "is, or wraps" a known value
// or kind without reading its text.
#pragma once

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace cv {

class Error {
 public:
  Error() = default;  // no error

  // A new error with the given text.
  static Error make(std::string text);
  // A new error whose text already contains the cause's text (as "%w" does);
  // the cause stays recognisable through is()/hasKind()/sys().
  static Error wrap(std::string text, Error cause);
  // An error of a kind (for example "keyRejectedError"); `code` carries an
  // optional number such as an HTTP status.
  static Error ofKind(std::string kind, std::string text, Error cause = {}, int code = 0);
  // An error that carries a system/library error code (errno, Asio, OpenSSL,
  // resolver). The text is `text` or, when empty, the code's message.
  static Error fromCode(const boost::system::error_code& ec, std::string text = {});

  explicit operator bool() const { return d_ != nullptr; }
  const std::string& text() const;
  const Error& cause() const;
  std::string_view kind() const;
  int code() const;

  // True when this error or one it wraps is the very same error value as
  // `target` (sentinels such as errConfigMissing are compared this way).
  bool is(const Error& target) const;
  // The first error in the chain with this kind, or no error.
  Error findKind(std::string_view kind) const;
  bool hasKind(std::string_view kind) const { return static_cast<bool>(findKind(kind)); }
  // The first system error code in the chain (empty when none).
  boost::system::error_code sys() const;

 struct Data;

 private:
  std::shared_ptr<const Data> d_;
};

// The text of a system or library code, as every message of the program
// words it: the code's own message, except that on Windows the socket and
// host lookup errors read as they do on Linux ("Connection refused"), in
// every language of the system (error_posix.cpp, error_windows.cpp).
std::string codeText(const boost::system::error_code& ec);

// An errno value as a code: of the system category where errno values are
// the system's codes (POSIX), of the generic one where they are only the C
// runtime's (Windows).
boost::system::error_code errnoCode(int e);

// The error of a system call that failed with `e` (an errno value), worded
// "<what>: <system message>", or the system message alone when `what` is
// empty.
Error errnoError(int e, std::string_view what = {});

// "%v" of an error: its text, or "<nil>" for no error.
std::string errorText(const Error& e);

}  // namespace cv
