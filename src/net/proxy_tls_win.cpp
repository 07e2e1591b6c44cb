/*
 * Answers no for TLS proxies, so proxyFor refuses them early; a direct connectOverTLS call fails
 * with an error.
 */
#include "net/proxy_tls.hpp"

namespace portwick::net {

bool tlsProxySupported() { return false; }

boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connectOverTLS(
    boost::asio::ip::tcp::socket, const Proxy&, const std::string&, std::chrono::seconds) {
  // co_return makes this a coroutine: the error arrives when the result is awaited.
  co_return fail("https:// proxies are not supported on Windows");
}

}  // namespace portwick::net
