// The script engines: which interpreter runs a script, with which arguments,
// in which file form and text encoding, and which engines each run mode offers.
#pragma once

#include "base/error.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct scriptEngine {
  // The full path of the engine's program; looked up afresh on every call.
  std::function<Error(std::string& path)> resolve;
  std::vector<std::string> args;  // placed in front of the script file's path
  std::string ext;                // of the script file, with its dot
  std::function<std::string(std::string_view script)> encode;
  // Takes the output over, so that an engine that keeps its bytes keeps the
  // same buffer.
  std::function<std::string(std::string output)> decode;
  // A run that exits with 0 is checked for the script host's error report.
  bool cscriptCheck = false;
};

using scriptEngineTable = std::map<std::string, scriptEngine>;

// The path of a program that ships with the system under the folder named by
// the "SystemRoot" variable; "script host not found: PATH" when nothing is
// there or the path is not absolute.
Error windowsTool(std::string_view dir, std::string_view exe, std::string& path);
// `program` found in a folder of PATH (absolute folders only); on Windows
// always "engine requires a macOS or Linux computer".
Error unixTool(std::string_view program, std::string& path);

// The engines offered in the current run mode (a fresh copy).
scriptEngineTable availableScriptEngines();
// Their names in ascending byte order.
std::vector<std::string> engineNames();
// The names of the offered engines whose program is found right now, sorted;
// empty when there are none.
std::vector<std::string> desktopEngineNames();

// U+FEFF and the text as UTF-16, low byte first (invalid UTF-8 bytes become
// U+FFFD).
std::string encodeUTF16LE(std::string_view s);
// UTF-16LE bytes as UTF-8: an odd last byte is dropped, unpaired surrogates
// become U+FFFD, a leading byte-order mark stays.
std::string decodeUTF16LE(std::string_view b);

// Written in front of a PowerShell script: a UTF-8 byte-order mark and the
// statement that makes the interpreter's output UTF-8 without one.
extern const std::string_view powershellPreamble;

}  // namespace cv
