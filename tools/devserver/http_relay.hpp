#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "common/result.hpp"
#include "http_server.hpp"
#include "protocol/message.hpp"

namespace portwick::devserver {

// The bytes of header field names and values that one reply of the client may carry. The
// client reads a local service's response head up to 1 MiB, so whatever it forwards fits.
inline constexpr std::size_t kMaxReplyFieldBytes = std::size_t{1} << 20;

// A visitor's request as the http_request message for the client: method, request URI,
// Host, the end-to-end header fields (hop-by-hop ones and Content-Length left out, the
// X-Forwarded-* fields added) and the body. The visitor's X-Forwarded-For lines, in any
// spelling, become one value with the visitor's own address last, so a reader that takes
// a field's first value sees the whole chain.
protocol::Message requestMessage(HttpRequest req, const boost::asio::ip::tcp::endpoint& peer,
                                 std::string requestID);

// The visitor's reply for the client's http_response: its status, header fields and body;
// 502 with the error text when the client reports a failure. Header fields that are
// hop-by-hop or not well-formed are dropped. For a HEAD request the client's Content-Length
// is kept and no body is sent. Fails, saying why, when the reply cannot be relayed: a
// status outside 200..999 or header fields over kMaxReplyFieldBytes.
Result<HttpResponse> responseFromMessage(protocol::Message reply, bool headRequest);

// The visitor's reply when the client's reply cannot be relayed.
HttpResponse unrelayableResponse(const Error& why);

// The visitor's reply when the client has not answered in `limit`.
HttpResponse timeoutResponse(std::chrono::milliseconds limit);

}  // namespace portwick::devserver
