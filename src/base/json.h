// JSON written the way every peer of the program expects (<, >, &, U+2028 and
// U+2029 escaped; object members in insertion order) and JSON read leniently
// in key case but strictly in value types.
#pragma once

#include "base/error.h"

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

namespace json = boost::json;

// Compact JSON text of `v`, with HTML-safe escaping.
std::string toJson(const json::value& v);
// A JSON string literal for `s` (quotes included), HTML-safe.
std::string jsonQuote(std::string_view s);
// The same literal appended to `out`, and its length: a large text is written
// straight into a buffer reserved for all of it.
void appendJsonQuoted(std::string& out, std::string_view s);
size_t jsonQuotedSize(std::string_view s);

// Parses exactly one JSON value; text after it (other than white space) is an
// error.
Error parseJson(std::string_view text, json::value& out);
// Parses the first JSON value in `text` and ignores whatever follows it.
Error parseFirstJson(std::string_view text, json::value& out);

// Reads members of an object by name regardless of letter case (an exact
// match wins over a case-insensitive one). Unknown members are ignored. Each
// getter leaves `out` unchanged when the member is missing or null, and
// returns an error when the member has another type.
class JsonReader {
 public:
  explicit JsonReader(const json::object& obj) : obj_(obj) {}
  const json::value* find(std::string_view key) const;
  Error get(std::string_view key, std::string& out) const;
  Error get(std::string_view key, bool& out) const;
  Error get(std::string_view key, int64_t& out) const;
  Error get(std::string_view key, double& out) const;
  Error get(std::string_view key, std::vector<std::string>& out) const;
  Error get(std::string_view key, std::map<std::string, std::string>& out) const;

 private:
  const json::object& obj_;
};

// A list of strings as a JSON array, or null when `absent` (a list never filled).
json::value stringList(const std::vector<std::string>& items, bool absent = false);
// A table as a JSON object with keys in ascending byte order.
json::value sortedObject(const std::map<std::string, std::string>& table);

}  // namespace cv
