#include "base/json.h"

#include "base/text.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace cv {

namespace {

// Counts what would be written, so that a large text can be written into a
// buffer made large enough at once.
struct SizeCounter {
  size_t size = 0;
  void push_back(char) { size++; }
  void append(std::string_view s) { size += s.size(); }
  SizeCounter& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
};

template <typename Out>
void appendHex4(Out& out, uint32_t v) {
  static const char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

template <typename Out>
void writeString(Out& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': appendHex4(out, c); break;
        default:
          if (c < 0x20) {
            appendHex4(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    auto [r, len] = decodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      appendHex4(out, static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Text as read: every byte that does not begin a valid UTF-8 sequence
// becomes U+FFFD, as the writer would write it, so that what is read and
// written again reads back the same.
std::string readText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    auto [r, len] = decodeRune(s, i);
    if (r < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

void writeValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: out += fmt::format("{}", v.get_double()); break;
    case json::kind::string: writeString(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, item);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, member.key());
        out.push_back(':');
        writeValue(out, member.value());
      }
      out.push_back('}');
      break;
    }
  }
}

// Nesting beyond 64 levels is a parse error, which also bounds writeValue's recursion for parsed
// values. Invalid UTF-8 is let through here because readText and writeString replace it later.
json::parse_options parseOptions() {
  json::parse_options opt;
  opt.max_depth = 64;
  opt.allow_invalid_utf8 = true;
  return opt;
}

Error parseError(const boost::system::error_code& ec) {
  return Error::fromCode(ec, "invalid JSON: " + ec.message());
}

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error typeError(const json::value& v, std::string_view key, std::string_view want) {
  return Error::make(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(v), key, want));
}

}  // namespace

std::string toJson(const json::value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

size_t jsonQuotedSize(std::string_view s) {
  SizeCounter counter;
  writeString(counter, s);
  return counter.size;
}

void appendJsonQuoted(std::string& out, std::string_view s) { writeString(out, s); }

Error parseJson(std::string_view text, json::value& out) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, parseOptions());
  if (ec) return parseError(ec);
  // Moved only after the error check, so out keeps its old value when parsing fails.
  out = std::move(v);
  return {};
}

Error parseFirstJson(std::string_view text, json::value& out) {
  json::stream_parser p({}, parseOptions());
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // A bare number such as 12 has no closing mark, so the parser is not done until finish() says
  // the input is over. For cut-off text such as [1 the same call reports the error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return parseError(ec);
  out = p.release();
  return {};
}

// The scan runs only when no exact name exists and takes the first match: with members Name and
// NAME, a search for name gives whichever comes first. The pointer refers into obj_ and lives no
// longer than it.
const json::value* JsonReader::find(std::string_view key) const {
  if (auto it = obj_.find(key); it != obj_.end()) return &it->value();
  for (const auto& member : obj_) {
    if (equalFold(member.key(), key)) return &member.value();
  }
  return nullptr;
}

Error JsonReader::get(std::string_view key, std::string& out) const {
  const json::value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(*v, key, "string");
  out = readText(v->get_string());
  return {};
}

Error JsonReader::get(std::string_view key, bool& out) const {
  const json::value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return typeError(*v, key, "bool");
  out = v->get_bool();
  return {};
}

Error JsonReader::get(std::string_view key, int64_t& out) const {
  const json::value* v = find(key);
  if (!v || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // An unsigned value is accepted when it fits: 5 held as uint64 passes, 2^63 is a type error. So
  // is a double, even a whole one like 1.0.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return {};
  }
  return typeError(*v, key, "int");
}

Error JsonReader::get(std::string_view key, double& out) const {
  const json::value* v = find(key);
  if (!v || v->is_null()) return {};
  // Integers count as numbers here too and are converted, so 3 reads as 3.0.
  if (!v->is_number()) return typeError(*v, key, "number");
  out = v->to_number<double>();
  return {};
}

Error JsonReader::get(std::string_view key, std::vector<std::string>& out) const {
  const json::value* v = find(key);
  if (!v) return {};
  // Null empties the list, whereas a missing member leaves it as it was.
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return typeError(*v, key, "list of strings");
  std::vector<std::string> items;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return typeError(item, key, "string");
    items.push_back(readText(item.get_string()));
  }
  out = std::move(items);
  return {};
}

Error JsonReader::get(std::string_view key, std::map<std::string, std::string>& out) const {
  const json::value* v = find(key);
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return typeError(*v, key, "table of strings");
  std::map<std::string, std::string> table;
  for (const auto& member : v->get_object()) {
    if (!member.value().is_string()) return typeError(member.value(), key, "string");
    // Names that become equal once bad bytes are replaced share one entry, and the later member
    // wins.
    table[readText(member.key())] = readText(member.value().get_string());
  }
  out = std::move(table);
  return {};
}

// Keeps two cases apart: absent gives null, an empty list gives [].
json::value stringList(const std::vector<std::string>& items, bool absent) {
  if (absent) return nullptr;
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

json::value sortedObject(const std::map<std::string, std::string>& table) {
  json::object o;
  for (const auto& [k, v] : table) o[k] = v;  // std::map iterates in byte order
  return o;
}

}  // namespace cv
