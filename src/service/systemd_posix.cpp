#include "service/systemd.h"

#include "base/text.h"
#include "os/spawn.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
  // A reload is SIGHUP, which the service takes as "read the configuration
  // again".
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
      "ExecReload=/bin/kill -HUP $MAINPID\n"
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

// systemd makes this folder when it boots the system, and only then.
Error systemdRunning() {
  struct stat st {};
  if (::lstat("/run/systemd/system/", &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (errno != ENOENT && errno != ENOTDIR && errno != 0) return errnoError(errno, "lstat /run/systemd/system");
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

namespace {

// A message to the service manager: one datagram to the local socket named
// in NOTIFY_SOCKET ("@" starts an abstract name). Outside a service there is
// none, and nothing is sent; a lost message is not an error of the gateway.
void notifyManager(std::string_view message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t length = std::strlen(name);
  if (length >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, name, length);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
}

}  // namespace

void notifyReady() { notifyManager("READY=1"); }

void notifyStatus(std::string_view text) {
  // One line: a line break would end the STATUS= field.
  std::string line = "STATUS=" + escapeControls(text);
  notifyManager(line);
}

void notifyStopping() { notifyManager("STOPPING=1"); }

void notifyReloading() {
  // Newer systemd versions want the moment the reload began with it.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  notifyManager(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec));
}

}  // namespace cv
