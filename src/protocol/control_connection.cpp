#include "protocol/control_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace portwick::protocol {

namespace asio = boost::asio;

ControlConnection::ControlConnection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), writer_(socket_), turn_(socket_.get_executor(), 1) {}

asio::awaitable<Result<void>> ControlConnection::write(const Message& m) {
  auto [ec] =
      co_await turn_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error(ec.message()));
  auto result = co_await writer_.write(m);
  turn_.try_receive([](boost::system::error_code) {});
  co_return result;
}

void ControlConnection::close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace portwick::protocol
