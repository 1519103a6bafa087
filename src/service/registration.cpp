#include "service/registration.h"

#include <fmt/format.h>

namespace cv {

std::string serviceDescription(const std::string& configPath) {
  return "Connects corvellan to systems in this private network. Configuration: " + configPath;
}

std::string windowsQuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only before a double quote.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string newServiceCommandLine(const std::string& exePath, const std::string& configPath) {
  return fmt::format("{} -config {}", windowsQuoteArg(exePath), windowsQuoteArg(configPath));
}

std::string existingServiceCommandLine(const std::string& exePath, const std::string& configPath) {
  return fmt::format("\"{}\" -config \"{}\"", exePath, configPath);
}

RestartPolicy serviceRestartPolicy() { return {86400, {5000, 30000, 60000}}; }

}  // namespace cv
