#include "script/engines.h"

#include "base/fileio.h"
#include "base/modes.h"
#include "base/platform.h"
#include "base/text.h"
#include "os/spawn.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace cv {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string copied(std::string_view s) { return std::string(s); }
std::string unchanged(std::string s) { return s; }

// U+20AC becomes E2 82 AC. Surrogates must be replaced before the call, as decodeUTF16LE does,
// because no branch here rejects them.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void appendUnit(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

scriptEngine cscript(const char* folder) {
  scriptEngine e;
  e.resolve = [folder](std::string& path) { return windowsTool(folder, "cscript.exe", path); };
  e.args = {"//Nologo", "//U"};
  e.ext = ".vbs";
  e.encode = encodeUTF16LE;
  e.decode = [](std::string output) { return decodeUTF16LE(output); };
  e.cscriptCheck = true;
  return e;
}

const scriptEngineTable& scriptEngines() {
  static const scriptEngineTable table = {{"vbs32", cscript("SysWOW64")}, {"vbs", cscript("System32")}};
  return table;
}

const scriptEngineTable& desktopScriptEngines() {
  static const scriptEngineTable table = [] {
    scriptEngine ps;
    ps.resolve = [](std::string& path) {
      return windowsTool("System32/WindowsPowerShell/v1.0", "powershell.exe", path);
    };
    ps.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"};
    ps.ext = ".ps1";
    ps.encode = [](std::string_view script) { return std::string(powershellPreamble) + std::string(script); };
    ps.decode = unchanged;

    scriptEngine bash;
    bash.resolve = [](std::string& path) { return unixTool("bash", path); };
    bash.ext = ".sh";
    bash.encode = copied;
    bash.decode = unchanged;
    return scriptEngineTable{{"powershell", ps}, {"bash", bash}};
  }();
  return table;
}

}  // namespace

const std::string_view powershellPreamble =
    "\xEF\xBB\xBF[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\r\n";

Error windowsTool(std::string_view dir, std::string_view exe, std::string& path) {
  // Normal form: one separator between the parts, the system's own.
  std::filesystem::path p = (utf8Path(envValue("SystemRoot")) / utf8Path(dir) / utf8Path(exe)).lexically_normal();
  std::string joined = utf8Text(p);
  std::error_code ec;
  // A relative path would name a program in whatever folder is current.
  if (!p.is_absolute() || !std::filesystem::exists(p, ec)) {
    return Error::make("script host not found: " + joined);
  }
  path = joined;
  return {};
}

Error unixTool(std::string_view program, std::string& path) {
  if (kSystem == System::kWindows) return Error::make("engine requires a macOS or Linux computer");
  auto found = findOnPath(program);
  if (!found) return Error::make("exec: " + quote(program) + ": executable file not found in $PATH");
  path = *found;
  return {};
}

scriptEngineTable availableScriptEngines() {
  scriptEngineTable table = scriptEngines();
  if (!desktopMode.load()) return table;
  for (const auto& [name, engine] : desktopScriptEngines()) {
    std::string path;
    // A resolve without an error means the program was found. emplace keeps an entry already
    // present, so the first table wins on equal names.
    if (!engine.resolve(path)) table.emplace(name, engine);
  }
  return table;
}

std::vector<std::string> engineNames() {
  std::vector<std::string> names;
  for (const auto& [name, engine] : availableScriptEngines()) names.push_back(name);
  return names;  // std::map keeps byte order
}

std::vector<std::string> desktopEngineNames() {
  std::vector<std::string> names;
  for (const auto& [name, engine] : availableScriptEngines()) {
    std::string path;
    // Needed even after availableScriptEngines, which does not check the entries of the first
    // table.
    if (!engine.resolve(path)) names.push_back(name);
  }
  return names;
}

std::string encodeUTF16LE(std::string_view s) {
  std::string out;
  out.reserve(2 * s.size() + 2);
  appendUnit(out, 0xFEFF);
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    i += len;
    uint32_t c = r < 0 ? 0xFFFD : static_cast<uint32_t>(r);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
      // give DE00.
      c -= 0x10000;
      appendUnit(out, 0xD800 + (c >> 10));
      appendUnit(out, 0xDC00 + (c & 0x3FF));
    } else {
      appendUnit(out, c);
    }
  }
  return out;
}

std::string decodeUTF16LE(std::string_view b) {
  std::string out;
  out.reserve(b.size() / 2 * 3);  // the most a unit can become
  size_t units = b.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[2 * i + 1])) << 8;
  };
  for (size_t i = 0; i < units; i++) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i++;
        continue;
      }
    }
    appendUTF8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

}  // namespace cv
