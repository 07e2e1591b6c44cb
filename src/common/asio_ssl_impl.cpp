// Asio's TLS layer, compiled once (see asio_impl.cpp): for the connection to an https://
// proxy, and for the tests' HTTPS servers. It is OpenSSL's, on every system.
#include <boost/asio/ssl/impl/src.hpp>
