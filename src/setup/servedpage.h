// The setup page as this system's build serves it: the page's texts name the
// system's own tools and prompts, and its footer the program's version.
#pragma once

#include <string>
#include <string_view>

namespace cv {

std::string_view servedSetupPage();

// `page` with the program's version in its (empty) footer.
std::string withVersionFooter(std::string page);

}  // namespace cv
