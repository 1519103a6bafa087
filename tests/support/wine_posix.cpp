#include "support/wine.h"

namespace cvtest {

bool underWine() { return false; }

}  // namespace cvtest
