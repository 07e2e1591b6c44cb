#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/local_client.hpp"
#include "http/loopback_server.hpp"
#include "inspect/exchange_log.hpp"
#include "tunnel/http_forward.hpp"

// The local request inspector of an HTTP tunnel: a page listing the latest forwarded
// exchanges, the same as JSON, and sending a kept request to the local service again.
namespace portwick::inspect {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:4040";

// Ports after kDefaultAddress's tried when it is taken.
inline constexpr unsigned kDefaultAlternatives = 9;

// Where the inspector listens.
using InspectAddress = http::ListenAddress;

// The inspector's address from the value of PORTWICK_INSPECT: none when unset or empty,
// kDefaultAddress and its alternatives for "1", otherwise the value itself, an address to
// listen at (http::parseListenAddress), which must be free. Anything else fails with one
// line that names the variable and the forms it takes.
Result<std::optional<InspectAddress>> addressFromSetting(const char* value,
                                                         std::string_view what = "PORTWICK_INSPECT");

// What the inspector's peers may hold of it: a few browser tabs' worth of connections,
// heads far larger than a browser's, answers that a stalled reader cannot keep forever.
inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;
inline constexpr std::chrono::seconds kReadHeaderLimit{10};
inline constexpr std::chrono::seconds kIdleLimit{15};
inline constexpr std::chrono::seconds kWriteLimit{10};
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
inline constexpr http::ServerLimits kServerLimits{.readHeader = kReadHeaderLimit,
                                                  .maxHeaderBytes = kMaxRequestHead,
                                                  .idle = kIdleLimit,
                                                  .write = kWriteLimit,
                                                  .maxConnections = kMaxConnections,
                                                  .maxQueuedBytes = kMaxQueuedBytes};

// The exchanges of every HTTP tunnel of the process, each with its tunnel's name (kept from
// whichever loop the tunnel runs on), served on the inspector's executor:
//   GET  /                     the page
//   GET  /api/requests         the kept exchanges, newest first, as the list shows them
//   GET  /api/requests/N       exchange N whole: both sides' fields and bodies
//   POST /api/replay?id=N&token=T   sends exchange N's request to its tunnel's local
//                              service again (T: the per-process value the page carries);
//                              the new exchange is kept like any other, marked as a replay
//                              of N.
//   POST /api/clear?token=T    forgets every exchange kept.
// Every request needs the inspector's key: the "key" query parameter of the address it
// prints (openURL), or the cookie that the page's address sets from it (HttpOnly,
// SameSite=Strict); the page's address with the key answers with that cookie and sends
// the browser on to "/". A request whose Host is not this listener's port on an address
// or "localhost" is refused (a web page cannot reach it through a name of its own).
class Inspector : public std::enable_shared_from_this<Inspector> {
 public:
  // Listens on `address` (or one of the `alternatives` ports after it, while it is taken)
  // and starts serving.
  static Result<std::shared_ptr<Inspector>> start(boost::asio::any_io_executor ex,
                                                  const std::string& address,
                                                  const http::ServerLimits& limits = kServerLimits,
                                                  unsigned alternatives = 0);
  ~Inspector();

  // What keeps the exchanges of the tunnel `name`, whose local service is `localAddr` (each
  // exchange is kept with the upstream its forwarder names, a replay sent there).
  std::shared_ptr<tunnel::ExchangeObserver> forTunnel(std::string name, std::string localAddr);

  // "http://host:port" of the listener.
  const std::string& url() const { return url_; }
  // The address to open: url(), "/" and the key.
  std::string openURL() const { return url_ + "/?key=" + key_; }
  // The name of the cookie that carries the key (one per port: inspectors side by side).
  std::string cookieName() const { return "portwick-inspector-" + port_; }
  const std::string& key() const { return key_; }
  // The exchanges kept, for a caller on the inspector's loop while no tunnel on another
  // loop keeps one (tests).
  const ExchangeLog& log() const { return log_; }
  // Connections to the inspector open now.
  std::size_t connections() const { return server_->connections(); }

  // Keeps one exchange of the tunnel `origin` names; from any thread.
  void exchanged(ExchangeOrigin origin, const http::LocalRequest& request, std::size_t bodySize,
                 const Result<http::LocalResponse>& outcome,
                 std::chrono::steady_clock::duration took, const protocol::Message& visitor);
  // Keeps one request of that tunnel that the client refused with `answer`.
  void refused(ExchangeOrigin origin, const protocol::Message& visitor,
               const tunnel::ClientAnswer& answer, tunnel::RefusalReason reason);

 private:
  Inspector(boost::asio::any_io_executor ex, std::string token, std::string key);
  // What replays requests to `to`: a client of its own (the tunnel's may run on another
  // thread), or the folder.
  http::LocalService& replayService(const http::Upstream& to);
  http::ServerAnswer answer(const http::ServerRequest& request);
  http::ServerAnswer replay(std::string_view query);
  http::ServerAnswer clear(std::string_view query);
  bool hostAllowed(std::string_view host) const;
  bool keyGiven(const http::ServerRequest& request, std::string_view query) const;
  // The kept exchange whose id is the decimal `idText`; none when there is none.
  const Exchange* exchangeNamed(std::string_view idText) const;

  boost::asio::any_io_executor ex_;
  // By upstream: the tunnels' services, and those of tunnels since gone.
  std::map<http::Upstream, std::unique_ptr<http::LocalService>> replayServices_;
  std::string token_;
  std::string key_;
  std::string page_;
  std::string url_;
  std::string port_;
  // Over log_: exchanges are kept from the tunnels' loops, the answers read it on this one.
  std::mutex mu_;
  ExchangeLog log_;
  std::unique_ptr<http::LoopbackServer> server_;
};

}  // namespace portwick::inspect
