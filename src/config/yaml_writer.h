// The small YAML writer behind saveConfig: scalars that read back as the same
// string, and the natural order of target names.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// `s` as a YAML scalar for block context: plain when a YAML 1.1 or 1.2 reader
// takes it back as the same string, otherwise double-quoted with escapes.
// Never wraps.
std::string yamlScalar(std::string_view s);

// One block mapping entry "key: value" with a line break, indented by
// `indent` blanks. A key longer than YAML readers accept as an implicit key
// (1024 characters) is written in the explicit form "? key" / ": value".
std::string yamlMappingEntry(std::string_view key, std::string_view value, int indent);

// True when `s` must be quoted to read back as a string.
bool yamlNeedsQuotes(std::string_view s);

// Natural order: characters one by one, ASCII letters by the alphabet, runs of
// digits by numeric value (db2 before db10). Names equal in that order (db01,
// db1) fall back to byte order, so the order is total.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace cv
