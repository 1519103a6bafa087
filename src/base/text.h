// Text forms shared by every message: %q quoting, %v of booleans and lists,
// the compact duration form, and a few string helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// A string in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not valid UTF-8 (%q).
std::string quote(std::string_view s);

// "true" or "false" (%v of a boolean).
inline const char* boolText(bool b) { return b ? "true" : "false"; }

// A list as its elements separated by blanks in square brackets (%v of a list).
std::string listText(const std::vector<std::string>& items);

// The compact duration form: 0s, 5s, 1m0s, 2m5s, 1h0m5s, 1.5s, 250ms, 3µs, 7ns.
std::string durationText(std::chrono::nanoseconds d);

// White space at both ends removed (ASCII and Unicode white space).
std::string_view trimSpace(std::string_view s);

// Decodes the UTF-8 sequence at s[i]: the code point and its length, or -1
// and length 1 for a byte that does not begin a valid sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);

// Text that came from outside (a peer, a server) made safe for one log
// line: control characters (C0, DEL, C1, U+2028, U+2029) become \xNN or
// \uNNNN escapes, and a backslash before one of those forms is doubled, so
// that no line break or terminal escape gets through and an escape cannot
// be faked. Text without control characters comes back unchanged.
std::string escapeControls(std::string_view s);

// Text from outside bounded for a log line or a message: `s` itself when it
// has at most `max` bytes, else its first `max` bytes (without a character
// cut in two) and the mark " ... (cut, N bytes in all)".
std::string cutText(std::string_view s, size_t max);
// quote() of cutText(s, max), with the mark after the closing quote.
std::string quoteCut(std::string_view s, size_t max);
// How much of a name from outside (a target or engine the cloud asked for)
// is quoted into a message: enough to recognise it.
constexpr size_t kQuotedNameBytes = 256;

// A word for the POSIX shell: single quotes, with '\'' for a quote inside.
std::string shellQuote(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII letters only

}  // namespace cv
