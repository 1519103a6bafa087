// The one translation unit that compiles Asio, its TLS layer, Beast and
// Boost.JSON; every other source only includes their headers.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
