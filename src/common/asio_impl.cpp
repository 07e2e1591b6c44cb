// Asio's and Beast's compiled parts (the reactor, the scheduler, socket operations, error
// categories, the HTTP parser), built once here instead of inline in every source that
// includes them: every target builds with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, set on this library for all that link it.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
