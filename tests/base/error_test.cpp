#include "base/error.h"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(Error, IsFindsSentinelThroughWrapping) {
  const Error missing = Error::make("config file not found");
  const Error other = Error::make("config file not found");  // same text, different value
  Error wrapped = Error::wrap("loading: config file not found", missing);
  // wrap uses the given text as it is, so the caller puts the inner text in. Two levels also show
  // that is() searches beyond the direct cause.
  Error twice = Error::wrap("outer: " + wrapped.text(), wrapped);
  EXPECT_TRUE(twice.is(missing));
  EXPECT_FALSE(twice.is(other));
  EXPECT_FALSE(Error().is(missing));
  EXPECT_EQ(twice.text(), "outer: loading: config file not found");
}

TEST(Error, KindAndCodeSurviveWrapping) {
  Error rejected = Error::ofKind("keyRejectedError", "the server refused the API key", {}, 401);
  Error outer = Error::wrap("connect: " + rejected.text(), rejected);
  ASSERT_TRUE(outer.hasKind("keyRejectedError"));
  // The code is read from the error that findKind returns, the inner one made with 401.
  EXPECT_EQ(outer.findKind("keyRejectedError").code(), 401);
  EXPECT_FALSE(outer.hasKind("other"));
}

TEST(Error, SystemCodeRecognisableWhenWrapped) {
  Error refused = Error::fromCode(boost::asio::error::connection_refused);
  EXPECT_FALSE(refused.text().empty());
  Error outer = Error::wrap("dial: " + refused.text(), refused);
  EXPECT_EQ(outer.sys(), boost::asio::error::connection_refused);
  // An error made from text alone has a system code that tests false.
  EXPECT_FALSE(Error::make("plain").sys());
}

// The socket and lookup errors read the same on every system: the failure
// explanations look for words such as "refused" and "reset" in them.
TEST(Error, SocketAndLookupCodesAreWordedAsOnLinux) {
  namespace error = boost::asio::error;
  const struct {
    boost::system::error_code ec;
    const char* text;
  } cases[] = {
      {error::connection_refused, "Connection refused"},
      {error::timed_out, "Connection timed out"},
      {error::host_unreachable, "No route to host"},
      {error::network_unreachable, "Network is unreachable"},
      {error::connection_reset, "Connection reset by peer"},
      {error::connection_aborted, "Software caused connection abort"},
      {error::operation_aborted, "Operation canceled"},
      {error::host_not_found, "Host not found (authoritative)"},
      {error::host_not_found_try_again, "Host not found (non-authoritative), try again later"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeText(c.ec), c.text) << c.ec.value();
    EXPECT_EQ(Error::fromCode(c.ec).text(), c.text) << c.ec.value();
  }
}

// So do the C runtime's errno values, whose own texts differ on Windows.
TEST(Error, ErrnoValuesAreWordedAsOnLinux) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "No such file or directory"}, {ENOTEMPTY, "Directory not empty"},
      {EBUSY, "Device or resource busy"},    {ENOMEM, "Cannot allocate memory"},
      {EACCES, "Permission denied"},         {ENAMETOOLONG, "File name too long"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(errnoError(e, "remove x").text(), std::string("remove x: ") + text) << e;
    EXPECT_EQ(errnoError(e).text(), text) << e;
  }
}

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(errorText(none), "<nil>");
  EXPECT_EQ(errorText(Error::make("x")), "x");
}

}  // namespace
}  // namespace cv
