# Writes OUTPUT, a C++ file whose function FUNCTION returns the bytes of
# INPUT: the setup page is edited as HTML and served byte for byte.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${NAME} by cmake/embed.cmake; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace cv {\n\n"
  "namespace {\nconst unsigned char kBytes[] = {\n${bytes}\n0};\n}  // namespace\n\n"
  "std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }\n\n"
  "}  // namespace cv\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
