#include "base/error.h"

namespace cv {

std::string codeText(const boost::system::error_code& ec) { return ec.message(); }

boost::system::error_code errnoCode(int e) { return {e, boost::system::system_category()}; }

}  // namespace cv
