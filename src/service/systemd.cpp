#include "service/systemd.h"

#include "base/text.h"
#include "os/spawn.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <systemd/sd-daemon.h>

namespace cv {

std::string serviceUnitName() { return fmt::format("{}.service", kServiceName); }

std::string serviceUnitPath() { return fmt::format("/etc/systemd/system/{}", serviceUnitName()); }

std::string systemdQuote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string serviceUnitText(const std::string& exePath, const std::string& configPath) {
  // Restart=on-failure with one fixed delay: systemd has no growing delays.
  // Exit code 1 is a configuration the service cannot use: restarting does
  // not mend it, so the service stays stopped until it is installed again.
  return fmt::format(
      "# Connects corvellan to systems in this private network. Configuration: {config}\n"
      "# Written by \"corvellan-gateway install\"; \"corvellan-gateway uninstall\" removes it.\n"
      "[Unit]\n"
      "Description={display}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={exe} -config {configQuoted}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "RestartPreventExitStatus=1\n"
      "UMask=0077\n"
      "RuntimeDirectory={name}\n"
      "RuntimeDirectoryMode=0755\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("config", escapeControls(configPath)), fmt::arg("display", kServiceDisplayName),
      fmt::arg("exe", systemdQuote(exePath)), fmt::arg("configQuoted", systemdQuote(configPath)),
      fmt::arg("name", kServiceName));
}

Error systemdRunning() {
  int booted = sd_booted();
  if (booted > 0) return {};
  if (booted < 0) return errnoError(-booted, "sd_booted");
  return Error::make("this system was not started by systemd");
}

Error systemctl(const std::vector<std::string>& args, std::string* out) {
  SpawnOptions options;
  options.program = "systemctl";
  options.searchPath = true;
  options.args = args;
  ProgramResult result;
  const std::string what = fmt::format("systemctl {}", fmt::join(args, " "));
  if (Error err = runProgram(options, std::chrono::seconds(60), result)) return Error::wrap(what + ": " + err.text(), err);
  if (out) *out = result.out;
  if (result.exitCode == 0) return {};
  std::string said(trimSpace(result.err));
  if (said.empty()) said = "exit status " + std::to_string(result.exitCode);
  return Error::make(what + ": " + escapeControls(said));
}

Error serviceUnitState(UnitState& out) {
  std::string text;
  if (Error err = systemctl({"show", "--property=LoadState,ActiveState", serviceUnitName()}, &text)) {
    return err;
  }
  out = {};
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (startsWith(line, "LoadState=")) out.load = std::string(line.substr(10));
    if (startsWith(line, "ActiveState=")) out.active = std::string(line.substr(12));
  }
  if (out.load.empty()) return Error::make("systemctl show: no LoadState in its answer");
  return {};
}

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStatus(std::string_view text) {
  // One line: a line break would end the STATUS= field.
  std::string line = "STATUS=" + escapeControls(text);
  sd_notify(0, line.c_str());
}

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace cv
