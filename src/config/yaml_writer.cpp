#include "config/yaml_writer.h"

#include <fmt/format.h>

#include <cstdint>

namespace cv {
namespace {

// Plain words that YAML 1.1 or 1.2 readers take as something other than a
// string: null, booleans (the old y/yes/on words included), integers in every
// base and with separators, sexagesimal numbers, floats, infinities, NaN,
// timestamps, and the merge and value keys. Matched by hand, one form at a
// time and in one pass each: a backtracking matcher recurses once per
// character and overflows the stack on long values.
class WordMatcher {
 public:
  explicit WordMatcher(std::string_view s) : s_(s) {}

  bool nonString() const {
    static constexpr std::string_view kWords[] = {
        "~",    "null", "Null", "NULL", "y",    "Y",     "yes",   "Yes",   "YES", "n",   "N",   "no",  "No",
        "NO",   "true", "True", "TRUE", "false", "False", "FALSE", "on",    "On",  "ON",  "off", "Off", "OFF",
        "<<",   "="};
    for (std::string_view w : kWords) {
      if (s_ == w) return true;
    }
    return prefixedInteger('b', "01_") || octal() || prefixedInteger('x', "0123456789abcdefABCDEF_") ||
           sexagesimal(false) || sexagesimal(true) || fraction() || exponentOnly() || special() || timestamp();
  }

 private:
  static bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool at(size_t i, char c) const { return i < s_.size() && s_[i] == c; }
  bool digitAt(size_t i) const { return i < s_.size() && digit(s_[i]); }
  // Skips characters of `set` from i on.
  size_t run(size_t i, std::string_view set) const {
    while (i < s_.size() && in(s_[i], set)) ++i;
    return i;
  }
  size_t sign() const { return !s_.empty() && (s_[0] == '-' || s_[0] == '+') ? 1 : 0; }
  // [0-9][0-9_]* from i: the end, or npos when no digit is there.
  size_t integer(size_t i) const { return digitAt(i) ? run(i + 1, "0123456789_") : std::string_view::npos; }
  // [eE][-+]?[0-9]+ from i up to the end.
  bool exponentToEnd(size_t i) const {
    if (!at(i, 'e') && !at(i, 'E')) return false;
    ++i;
    if (at(i, '-') || at(i, '+')) ++i;
    return digitAt(i) && run(i, "0123456789") == s_.size();
  }

  // [-+]?0<letter>[set]+
  bool prefixedInteger(char letter, std::string_view set) const {
    size_t i = sign();
    if (!at(i, '0') || !at(i + 1, letter)) return false;
    return i + 2 < s_.size() && run(i + 2, set) == s_.size();
  }
  // [-+]?0o?[0-7_]+
  bool octal() const {
    size_t i = sign();
    if (!at(i, '0')) return false;
    ++i;
    if (at(i, 'o')) ++i;
    return i < s_.size() && run(i, "01234567_") == s_.size();
  }
  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])* and, with `fraction`,
  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  bool sexagesimal(bool withFraction) const {
    size_t i = integer(sign());
    if (i == std::string_view::npos) return false;
    int groups = 0;
    while (at(i, ':')) {
      // Two digits when they can be a group; one digit leaves a digit behind,
      // which nothing after a group accepts.
      if (i + 2 < s_.size() && s_[i + 1] >= '0' && s_[i + 1] <= '5' && digit(s_[i + 2])) {
        i += 3;
      } else if (digitAt(i + 1)) {
        i += 2;
      } else {
        return false;
      }
      ++groups;
    }
    if (!withFraction) return i == s_.size();
    return groups > 0 && at(i, '.') && run(i + 1, "0123456789_") == s_.size();
  }
  // [-+]?([0-9][0-9_]*)?\.[0-9._]*([eE][-+]?[0-9]+)?
  bool fraction() const {
    size_t i = sign();
    if (digitAt(i)) i = integer(i);
    if (!at(i, '.')) return false;
    i = run(i + 1, "0123456789._");
    return i == s_.size() || exponentToEnd(i);
  }
  // [-+]?[0-9][0-9_]*[eE][-+]?[0-9]+
  bool exponentOnly() const {
    size_t i = integer(sign());
    return i != std::string_view::npos && exponentToEnd(i);
  }
  // [-+]?\.(inf|Inf|INF) and \.(nan|NaN|NAN)
  bool special() const {
    std::string_view rest = s_.substr(sign());
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
    return s_ == ".nan" || s_ == ".NaN" || s_ == ".NAN";
  }
  // [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \t].*)?
  bool timestamp() const {
    size_t i = 0;
    for (; i < 4; ++i) {
      if (!digitAt(i)) return false;
    }
    for (int part = 0; part < 2; ++part) {
      if (!at(i, '-') || !digitAt(i + 1)) return false;
      i += digitAt(i + 2) ? 3 : 2;
    }
    return i == s_.size() || in(s_[i], "Tt \t");
  }

  std::string_view s_;
};

constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F, len = 2;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F, len = 3;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07, len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters a YAML reader does not keep as written in a plain or quoted
// scalar: C0 and C1 controls (NEL among them), DEL, the Unicode line and
// paragraph separators, the byte order mark and the non-characters.
bool needsEscape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {  // not UTF-8: no escape can stand for it; keep the byte
      out += s[i++];
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (cp < 0x80 && needsEscape(cp)) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        } else if (needsEscape(cp)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool yamlNeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = decodeUtf8(s, i, cp);
    if (len == 0 || needsEscape(cp)) return true;
    i += len;
  }
  return WordMatcher(s).nonString();
}

std::string yamlScalar(std::string_view s) {
  return yamlNeedsQuotes(s) ? quoted(s) : std::string(s);
}

std::string yamlMappingEntry(std::string_view key, std::string_view value, int indent) {
  constexpr size_t kMaxImplicitKey = 1024;
  std::string pad(static_cast<size_t>(indent), ' ');
  std::string k = yamlScalar(key);
  if (k.size() > kMaxImplicitKey) return pad + "? " + k + "\n" + pad + ": " + yamlScalar(value) + "\n";
  return pad + k + ": " + yamlScalar(value) + "\n";
}

bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // Compare the runs by value: without leading zeros, the longer run is
      // larger; equal lengths compare digit by digit.
      std::string_view ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
      ra.remove_prefix(std::min(ra.find_first_not_of('0'), ra.size()));
      rb.remove_prefix(std::min(rb.find_first_not_of('0'), rb.size()));
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      if (int c = ra.compare(rb); c != 0) return c < 0;
      i = ei, j = ej;
      continue;
    }
    char ca = foldCase(a[i]), cb = foldCase(b[j]);
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    ++i, ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;
}

}  // namespace cv
