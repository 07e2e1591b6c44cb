// Asio's TLS layer compiled once for the tests' HTTPS servers (see src/common/asio_impl.cpp).
#include <boost/asio/ssl/impl/src.hpp>
