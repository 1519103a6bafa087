// The page is written with the texts of the Linux build; these are the
// Windows ones, each put in place of its counterpart once.
#include "setup/servedpage.h"

#include "setup/page.h"

#include <string>
#include <utility>

namespace cv {

namespace {

constexpr std::pair<std::string_view, std::string_view> kWindowsTexts[] = {
    {"The system asks for administrator rights. Approve the installation in the system's password prompt.",
     "Windows asks for administrator rights. Select Yes in the Windows prompt."},
    {"The system asks once for an administrator password. The gateway then runs in the background and starts with "
     "the computer.",
     "Windows asks once for administrator rights. The gateway then runs in the background and starts with the "
     "computer."},
    {"The gateway is installed as a system service. This takes a few seconds.",
     "The gateway is installed as a Windows service. This takes a few seconds."},
    {"Start the gateway program again: run this in a terminal:",
     "Start the gateway program again: double-click corvellan-gateway.exe, or run"},
    {"Start the gateway program again in a terminal window:", "Double-click the gateway program again:"},
    {"a gateway installed as a system service keeps running.", "a gateway installed as a Windows service keeps running."},
};

}  // namespace

std::string_view servedSetupPage() {
  static const std::string page = [] {
    std::string text(setupPage());
    for (const auto& [linuxText, windowsText] : kWindowsTexts) {
      if (size_t at = text.find(linuxText); at != std::string::npos) text.replace(at, linuxText.size(), windowsText);
    }
    return withVersionFooter(std::move(text));
  }();
  return page;
}

}  // namespace cv
