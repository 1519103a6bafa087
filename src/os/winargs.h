// The command line of a Windows program: the words of argv joined by the
// rules the C runtime's parser undoes, so that the program gets exactly
// these words back. Plain text rules, kept apart from the Windows calls so
// that they are tested on every build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv {

// One argument: as it is when it is not empty and holds no space, tab, line
// break or double quote; otherwise in double quotes, with each quote and the
// backslashes in front of it (and those at the end) escaped by backslashes.
std::string quoteWindowsArg(std::string_view arg);

// The program's path (in double quotes when it holds a space or tab: the
// first word is read up to its closing quote, without escapes) followed by
// each argument quoted, separated by single spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace cv
