#include "base/text.h"

#include <cstdint>
#include <fmt/format.h>

namespace cv {

// Returns the code point and its length, or -1 with length 1 so that a caller can skip one byte
// and resume. The index must be below s.size(). For C3 A9 the lead gives 0x03, and (0x03 << 6) |
// 0x29 is U+00E9, length 2.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  int32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0, below the minimum 0x80), values past the
  // Unicode range, and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

namespace {

bool isUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable in the sense of %q: graphic characters; spaces other than the
// ASCII blank, controls, format characters and private-use code points are not.
bool isPrintable(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (isUnicodeSpace(r)) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) ||
      r == 0xFFFE || r == 0xFFFF || r >= 0xF0000) {
    return false;
  }
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static const char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

namespace {

// Writes the lowest `prec` decimal digits of v as a fraction (trailing zeros
// dropped, no dot when all are zero) and returns v without them.
uint64_t fracPart(std::string& frac, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    auto digit = static_cast<char>('0' + v % 10);
    // Digits come lowest first, and print stays on from the first non-zero one, so 1500 with prec
    // 3 skips two zeros, yields .5 and returns 1. An inner zero is kept: 1050 gives .05.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  frac = print ? "." + digits : "";
  return v;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because negating the smallest int64_t would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  std::string frac;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    const char* unit;
    int prec;
    if (u < 1000) {
      unit = "ns", prec = 0;
    } else if (u < 1000000) {
      unit = "\xC2\xB5s", prec = 3;
    } else {
      unit = "ms", prec = 6;
    }
    u = fracPart(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // For 3661.5 s the fraction is .5 and u is 3661: first 1.5s, then 61 minutes give 1m, then 1h,
    // built right to left as 1h1m1.5s. Smaller units stay once a larger one appears, so an hour is
    // 1h0m0s.
    u = fracPart(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, len] = decodeRune(s, start);
    if (r < 0 || !isUnicodeSpace(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) k--;
    auto [r, len] = decodeRune(s, k);
    // The code point found must end exactly at end; stray continuation bytes after a shorter one
    // fail this and stop the trimming.
    if (r < 0 || k + len != end || !isUnicodeSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size is tested first, since the subtraction would wrap for a suffix longer than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string escapeControls(std::string_view s) {
  auto isControl = [](int32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    // Bad bytes come as -1, which isControl would count as below 0x20; the test for r >= 0 sends
    // them on to be copied unchanged.
    if (r >= 0 && isControl(r)) {
      out += r < 0x80 ? fmt::format("\\x{:02x}", r) : fmt::format("\\u{:04x}", r);
    } else if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'u')) {
      out += "\\\\";  // a written "\x" or "\u" stays distinct from an escape
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace {

// How many leading bytes of `s` (longer than `max`) stay: `max`, less the
// start of a character that the cut would split.
size_t cutPoint(std::string_view s, size_t max) {
  size_t start = max;
  while (start > 0 && max - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  auto [r, len] = decodeRune(s, start);
  return r >= 0 && start + len > max ? start : max;
}

std::string cutMark(std::string_view s) { return fmt::format(" ... (cut, {} bytes in all)", s.size()); }

}  // namespace

std::string cutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  std::string out(s.substr(0, cutPoint(s, max)));
  out += cutMark(s);
  return out;
}

std::string quoteCut(std::string_view s, size_t max) {
  if (s.size() <= max) return quote(s);
  return quote(s.substr(0, cutPoint(s, max))) + cutMark(s);
}

}  // namespace cv
