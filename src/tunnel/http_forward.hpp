#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/client.hpp"
#include "protocol/message.hpp"
#include "tunnel/config.hpp"
#include "tunnel/send.hpp"

namespace portwick::tunnel {

// The most bytes of one response body that a forwarded exchange holds; a longer body ends
// in the failure reply "... response body exceeds 256 MiB".
inline constexpr std::size_t kMaxForwardedBody = std::size_t{256} << 20;

// The User-Agent sent for a visitor whose request carried none.
inline constexpr std::string_view kForwardUserAgent = "portwick-http-client/1.1";

// The request to make of the local service for one http_request: the target is "http://",
// the local address and the request's url joined as they are; the visitor's fields are sent
// under their canonical names, with the Host chosen from `host`, X-Forwarded-Host or the
// local address. Fails (with the text for the failure reply) when the joined URL does not
// parse or, through characters after the local address, names another place than the
// local service.
Result<http::Request> localRequest(protocol::Message request, std::string_view localAddr,
                                   std::chrono::milliseconds limit);

// The http_response for `requestID` carrying `outcome`: status code, fields under canonical
// names and body, or the error text alone.
protocol::Message forwardReply(std::string requestID, Result<http::Response> outcome);

// Performs relayed HTTP requests against the local web service and answers each with
// exactly one http_response. Requests share the HTTP client's keep-alive connections.
class HTTPForwarder {
 public:
  HTTPForwarder(http::Client& client, std::string localAddr, Timings timings);

  // Handles one http_request: the exchange with the local service, then one reply through
  // `send`.
  boost::asio::awaitable<void> handle(protocol::Message request, SendFunc send);

 private:
  http::Client& client_;
  std::string localAddr_;
  Timings timings_;
};

}  // namespace portwick::tunnel
