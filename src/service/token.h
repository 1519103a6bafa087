// The install token: a whole gateway configuration as one line of text that a
// user can paste, "cvi1." followed by URL-safe base64 of a JSON object.
#pragma once

#include "base/error.h"
#include "config/config.h"

#include <string>
#include <string_view>

namespace cv {

// The token's text prefix (letter case significant).
inline constexpr std::string_view kInstallTokenPrefix = "cvi1.";

// Decodes a token as the user pasted it (white space, a byte-order mark and
// line breaks inside are tolerated). On success `out` is normalised but not
// validated; on failure `out` is unchanged.
Error parseInstallToken(std::string_view value, Config& out);

// Whether `value`, trimmed of white space, starts with the token prefix.
bool isInstallToken(std::string_view value);

// The token text of `cfg`.
std::string encodeInstallToken(const Config& cfg);

// URL-safe base64 without padding, and its decoder: CR and LF are skipped,
// any other byte outside the alphabet fails with "illegal base64 data at
// input byte N" (N counted from the start of `text`).
std::string base64URLEncode(std::string_view data);
Error base64URLDecode(std::string_view text, std::string& out);

}  // namespace cv
