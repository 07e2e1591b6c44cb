// Asio's TLS layer, compiled once (see asio_impl.cpp): for the connection to an https://
// proxy, and for the tests' HTTPS servers. POSIX builds only: it is OpenSSL's.
#include <boost/asio/ssl/impl/src.hpp>
