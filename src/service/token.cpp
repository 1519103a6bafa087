/*
 * Turns a configuration into one line of pasteable text and back. encodeInstallToken writes a
 * versioned JSON record, encodes it as base64 and puts the prefix in front; parseInstallToken
 * undoes these steps in reverse order and normalises the result. The base64 pair works on plain
 * bytes and knows nothing of tokens. Both directions share one alphabet, from which the decoding
 * table is derived, and the record's key names must stay the same in encodeInstallToken and
 * decodeRecord.
 */
#include "service/token.h"

#include "base/json.h"
#include "base/text.h"

#include <array>
#include <boost/json.hpp>
#include <fmt/format.h>

namespace cv {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr const char* kNotAToken = "this is not a gateway install token. Copy the whole command from corvellan again";
constexpr const char* kDamagedOrNewer =
    "the install token is damaged or from a newer corvellan version. Download the current gateway and copy the "
    "command again";

// Inverts the alphabet at compile time: 'A' maps to 0, '-' to 62 and '_' to 63. Bytes outside it
// keep -1, which the decoder tests for.
constexpr std::array<int8_t, 256> decodeMap() {
  std::array<int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return m;
}
constexpr std::array<int8_t, 256> kDecodeMap = decodeMap();

Error illegalByte(size_t pos) { return Error::make(fmt::format("illegal base64 data at input byte {}", pos)); }

// The record inside a token, read leniently in key case and strictly in types.
Error decodeRecord(std::string_view text, Config& cfg) {
  json::value v;
  if (Error err = parseJson(text, v)) return err;
  if (!v.is_object()) return Error::make("not an object");
  JsonReader r(v.get_object());
  int64_t version = 0;
  for (Error err : {r.get("v", version), r.get("serverUrl", cfg.ServerURL), r.get("tunnelId", cfg.TunnelID),
                    r.get("apiKey", cfg.APIKey), r.get("targets", cfg.Targets),
                    r.get("enableScriptRunner", cfg.EnableScriptRunner)}) {
    if (err) return err;
  }
  // Only version 1 is accepted, so a change to the record that old readers would misread needs a
  // new number.
  if (version != 1) return Error::make(fmt::format("version {}", version));
  return {};
}

}  // namespace

std::string base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended and spilling
  // into their neighbours' bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become 24 bits, cut into four symbols from the top: "Man" gives "TWFu".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  // One byte left over gives two symbols and two bytes give three, with the missing low bits as
  // zero: "M" gives "TQ".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

Error base64URLDecode(std::string_view text, std::string& out) {
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3 + 2);
  size_t si = 0;  // index of the next input byte
  for (;;) {
    uint32_t quantum[4] = {0, 0, 0, 0};
    int symbols = 0;
    // Read up to four symbols; line breaks do not count as symbols.
    while (symbols < 4) {
      if (si == text.size()) {
        if (symbols == 0) {
          out = std::move(decoded);
          return {};
        }
        // One symbol carries only six bits: not even one byte.
        if (symbols == 1) return illegalByte(si - symbols);
        break;
      }
      auto in = static_cast<unsigned char>(text[si++]);
      if (int8_t v = kDecodeMap[in]; v >= 0) {
        quantum[symbols++] = static_cast<uint32_t>(v);
      } else if (in != '\n' && in != '\r') {
        // The index has already moved on, so one is taken off to name the offending byte.
        return illegalByte(si - 1);
      }
    }
    // Missing symbols count as zero bits, and the number of symbols read decides how many bytes
    // are kept. "TWE" gives 0x4D6100 with three symbols, so 0x4D and 0x61 ("Ma") are stored and
    // the last byte is dropped.
    uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    decoded.push_back(static_cast<char>(v >> 16));
    if (symbols >= 3) decoded.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (symbols == 4) decoded.push_back(static_cast<char>(v & 0xFF));
    if (symbols < 4) {
      out = std::move(decoded);
      return {};
    }
  }
}

bool isInstallToken(std::string_view value) { return startsWith(trimSpace(value), kInstallTokenPrefix); }

Error parseInstallToken(std::string_view value, Config& out) {
  std::string_view text = trimSpace(value);
  // White space may stand on both sides of the mark, hence the second trim.
  if (startsWith(text, kByteOrderMark)) text = trimSpace(text.substr(kByteOrderMark.size()));
  if (!isInstallToken(text)) return Error::make(kNotAToken);
  text.remove_prefix(kInstallTokenPrefix.size());
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);

  std::string decoded;
  if (Error err = base64URLDecode(text, decoded)) {
    return Error::make(
        fmt::format("the install token is damaged ({}). Copy the whole command from corvellan again", err.text()));
  }
  Config cfg;
  // The precise cause is dropped here: bad JSON, a wrong type and another version all give the
  // same advice.
  if (decodeRecord(decoded, cfg)) return Error::make(kDamagedOrNewer);
  normalizeConfig(cfg);
  out = std::move(cfg);
  return {};
}

// The API key is part of the record and base64 does not hide it, so the text is as confidential as
// the key.
std::string encodeInstallToken(const Config& cfg) {
  json::object o;
  o["v"] = 1;
  o["serverUrl"] = cfg.ServerURL;
  o["tunnelId"] = cfg.TunnelID;
  o["apiKey"] = cfg.APIKey;
  o["targets"] = cfg.Targets.empty() ? json::value(nullptr) : sortedObject(cfg.Targets);
  o["enableScriptRunner"] = cfg.EnableScriptRunner;
  return std::string(kInstallTokenPrefix) + base64URLEncode(toJson(o));
}

}  // namespace cv
