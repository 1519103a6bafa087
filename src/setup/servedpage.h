// The setup page as this system's build serves it: the page's texts name the
// system's own tools and prompts.
#pragma once

#include <string_view>

namespace cv {

std::string_view servedSetupPage();

}  // namespace cv
