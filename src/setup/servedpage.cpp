#include "setup/servedpage.h"

#include "base/version.h"

namespace cv {

std::string withVersionFooter(std::string page) {
  const std::string_view footer = "<footer id=\"version\" class=\"muted small center\">";
  if (size_t at = page.find(footer); at != std::string::npos) {
    page.insert(at + footer.size(), "corvellan gateway " + std::string(programVersion()));
  }
  return page;
}

}  // namespace cv
