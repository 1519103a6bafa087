#include "setup/servedpage.h"

#include "setup/page.h"

#include <string>

namespace cv {

std::string_view servedSetupPage() {
  static const std::string page = withVersionFooter(std::string(setupPage()));
  return page;
}

}  // namespace cv
