// Whether the tests run under Wine, which cannot show everything Windows
// does: such checks are skipped there with GTEST_SKIP() and a message that
// names what is not checked.
#pragma once

namespace cvtest {

bool underWine();

}  // namespace cvtest
