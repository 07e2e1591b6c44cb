#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_budget.hpp"
#include "common/result.hpp"
#include "http/local_client.hpp"
#include "http/local_service.hpp"
#include "protocol/message.hpp"
#include "protocol/message_codec.hpp"
#include "tunnel/client_answer.hpp"
#include "tunnel/config.hpp"
#include "tunnel/events.hpp"
#include "tunnel/visitor_access.hpp"
#include "tunnel/http_rules.hpp"

namespace portwick::tunnel {

// The most bytes of one response body that a forwarded exchange holds; a longer body ends
// in the failure reply "... response body exceeds 256 MiB".
inline constexpr std::size_t kMaxForwardedBody = std::size_t{256} << 20;

// The most header fields (values, counted across names) that one forwarded request may
// carry; a request with more gets the failure reply.
inline constexpr std::size_t kMaxForwardedFields = 1000;

// The User-Agent sent for a visitor whose request carried none.
inline constexpr std::string_view kForwardUserAgent = "portwick-http-client/1.1";

// The request to make of the local service for one http_request: the target is "http://",
// the local address and the request's url joined as they are; the visitor's fields are sent
// under their canonical names (names that differ only in case merged), with the Host chosen
// from `host`, X-Forwarded-Host or the local address. Fails, with the text of the failure
// reply, when the method is not a token, the joined URL does not parse or (through
// characters after the local address) names another place than the local service, a field
// is not well-formed or there are more than kMaxForwardedFields fields; the error's root is
// the cause alone, without the URL. The body is moved out of `request`.
Result<http::LocalRequest> localRequest(protocol::Message& request, std::string_view localAddr);
// The same for the upstream `to`: its authority (host:port, or "localhost" for a socket or
// a folder) stands for the local address, and failures name it.
Result<http::LocalRequest> localRequest(protocol::Message& request, const http::Upstream& to);

// The text of a failed exchange: the method, the target URL in quotes and the cause.
std::string exchangeFailure(const protocol::Message& request, std::string_view localAddr,
                            std::string_view cause);
// The same for the upstream `to`, named as Upstream::named names it, with `target` (the
// request's url when none: a route may have stripped its prefix).
std::string exchangeFailure(const protocol::Message& request, const http::Upstream& to,
                            std::string_view cause,
                            std::optional<std::string_view> target = std::nullopt);

// The http_response for `requestID` carrying `outcome`, in its wire form: status code,
// fields under canonical names (the values of names that differ only in case together, in
// the order received) and body, or the error text alone.
protocol::WireMessage forwardReply(std::string requestID, Result<http::LocalResponse> outcome);

// Sees each forwarded exchange once it is over: the local request inspector. Costs the
// forwarder nothing while none is set.
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // The most request body bytes it keeps of one exchange; the forwarder copies no more.
  virtual std::size_t keptBodyBytes() const = 0;
  // `request` is the request as sent to the local service, its body cut to
  // keptBodyBytes(); `bodySize` is the whole body's size; `visitor` the http_request it
  // was made from (its body already taken); `to` where it went. `outcome` is the reply as
  // the visitor gets it (compressed, its fields as the rules make them).
  virtual void exchanged(http::LocalRequest request, std::size_t bodySize,
                         const Result<http::LocalResponse>& outcome,
                         std::chrono::steady_clock::duration took, const protocol::Message& visitor,
                         const http::Upstream& to) = 0;
  // `visitor`'s request was refused by the tunnel's access rules for `reason` and got
  // `answer` from the client; the local service never saw it. Its credentials are hidden.
  virtual void refused(const protocol::Message& /*visitor*/, const ClientAnswer& /*answer*/,
                       RefusalReason /*reason*/) {}
};

// Performs relayed HTTP requests against the local web service (or the upstreams and
// routes of `reach`), each answered by exactly one http_response. Requests to one upstream
// share its keep-alive connections.
class HTTPForwarder {
 public:
  // Response bodies being received count in `budget` (when given), bounded by
  // Timings::maxPendingBytes; body bytes each way count in `traffic` (its own when none).
  HTTPForwarder(std::string localAddr, const Timings& timings,
                std::shared_ptr<ByteBudget> budget = nullptr,
                std::shared_ptr<Traffic> traffic = nullptr, const HTTPReach& reach = {});

  // The exchange with the local service for one http_request (its body is taken), and
  // the reply to send.
  boost::asio::awaitable<protocol::WireMessage> handle(protocol::Message& request);

  // Shows every exchange from now on to `observer` (none: nullptr).
  void observe(std::shared_ptr<ExchangeObserver> observer) { observer_ = std::move(observer); }
  // Reports every exchange from now on to `events` (none: nullptr), refused ones included.
  void observeEvents(std::shared_ptr<EventObserver> events) { events_ = std::move(events); }
  // Lets in only the requests that `access` admits (none: every request).
  void guard(std::shared_ptr<VisitorAccess> access) { access_ = std::move(access); }

 private:
  struct MemoryReturn;
  // A reply of a MiB or more has gone: once none has for a while, the memory that such
  // replies leave free goes back to the system (the allocator keeps it for reuse while they
  // keep coming).
  void noteLargeReply(const boost::asio::any_io_executor& ex);
  // The answer to a request that `access_` refused for `reason`, reported.
  protocol::WireMessage refuse(protocol::Message& request, RefusalReason reason);
  // One upstream and the part of the site it serves: its route ("/" for the tunnel's own
  // local service), its connections or folder.
  struct Destination {
    Route route;
    http::LocalService service;
  };

  // Where the visitor's `url` goes: the route with the longest path that takes it, else the
  // tunnel's own local service.
  Destination& destinationFor(std::string_view url);
  // The request for `to` as the rules make it: the route's prefix stripped, the Host rule,
  // the request's field rules. The visitor's message is as it came once this returns.
  // `stripped`: the target without the route's prefix, when the route strips it.
  Result<http::LocalRequest> ruledRequest(protocol::Message& request, const Destination& to,
                                          std::optional<std::string> stripped);
  // The visitor's target without the prefix of `to`'s route; nothing when it keeps it.
  static std::optional<std::string> strippedTarget(std::string_view url, const Destination& to);
  // The reply as the rules make it: compressed for a visitor that takes gzip, its fields
  // as the response rules say.
  boost::asio::awaitable<void> shapeReply(const protocol::Message& request,
                                          http::LocalResponse& reply);

  std::string localAddr_;
  HTTPReach reach_;  // its routes sorted as they are matched
  bool plain_;       // nothing but the one local service, as ever
  // In the order of reach_.routes, the tunnel's own local service last.
  std::vector<std::unique_ptr<Destination>> destinations_;
  std::shared_ptr<Traffic> traffic_;
  std::shared_ptr<ExchangeObserver> observer_;
  std::shared_ptr<EventObserver> events_;
  std::shared_ptr<MemoryReturn> memory_;
  std::shared_ptr<VisitorAccess> access_;
};

}  // namespace portwick::tunnel
