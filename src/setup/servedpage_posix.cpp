#include "setup/servedpage.h"

#include "setup/page.h"

namespace cv {

std::string_view servedSetupPage() { return setupPage(); }

}  // namespace cv
