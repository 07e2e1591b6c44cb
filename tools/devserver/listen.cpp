/*
 * Resolves host names and opens the server's TCP and UDP sockets, handing lookup, bind and listen
 * errors back as a failed Result with a readable text. The two Preferring functions try the
 * requested port first and fall back to port 0, so a port that is taken costs the caller only its
 * preference.
 */
#include "listen.hpp"

#include <fmt/format.h>

namespace portwick::devserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

Result<asio::ip::address> resolveHost(std::string_view host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  // A private io_context is enough: the synchronous resolve below blocks here and needs no running
  // loop.
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) {
    return fail(fmt::format("lookup {}: {}", host, ec ? ec.message() : "no address"));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint().address();
  }
  return results.begin()->endpoint().address();
}

Result<tcp::acceptor> listenTCP(const asio::any_io_executor& ex, const asio::ip::address& address,
                                std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(address, port);
  boost::system::error_code ec;
  // Each step runs only if the one before it succeeded, so ec keeps the first failure for the
  // message.
  acceptor.open(endpoint.protocol(), ec);
  // A restarted server gets its ports back even while old connections linger.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen tcp {}:{}: {}", address.to_string(), port, ec.message()));
  return acceptor;
}

Result<tcp::acceptor> listenTCPPreferring(const asio::any_io_executor& ex,
                                          const asio::ip::address& address,
                                          std::int64_t requested) {
  // The range is checked before the cast, because 65537 would otherwise wrap to port 1. Zero,
  // negative and too large requests go straight to the system's choice.
  if (requested > 0 && requested <= 65535) {
    if (auto a = listenTCP(ex, address, static_cast<std::uint16_t>(requested))) return a;
  }
  return listenTCP(ex, address, 0);
}

Result<udp::socket> bindUDPPreferring(const asio::any_io_executor& ex,
                                      const asio::ip::address& address, std::int64_t requested) {
  auto bind = [&](std::uint16_t port) -> Result<udp::socket> {
    udp::socket socket(ex);
    const udp::endpoint endpoint(address, port);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (ec) {
      return fail(fmt::format("listen udp {}:{}: {}", address.to_string(), port, ec.message()));
    }
    return socket;
  };
  if (requested > 0 && requested <= 65535) {
    // Every bind failure, not just a port in use, leads on to port 0 below.
    if (auto s = bind(static_cast<std::uint16_t>(requested))) return s;
  }
  return bind(0);
}

}  // namespace portwick::devserver
