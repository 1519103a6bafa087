// The setup page: one HTML document with its style and script inside,
// compiled in from page.html.
#pragma once

#include <string_view>

namespace cv {

std::string_view setupPage();

}  // namespace cv
