/*
 * Carries the HTTP requests of one tunnel's visitors to its client and the replies back. relay()
 * sends each request over the control link under a fresh id, stores a Pending entry and sleeps on
 * that entry's timer. handleClient() finds the entry by id, stores the reply and cancels the timer
 * to wake the sleeper; close() wakes the sleepers too, marking their entries closed. Requests can
 * thus overlap, and their replies may arrive in a different order.
 */
#include "http_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_relay.hpp"
#include "hub.hpp"
#include "protocol/message_types.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

HTTPTunnel::HTTPTunnel(Hub& hub, TunnelInfo info, std::shared_ptr<ControlLink> link,
                       tcp::acceptor acceptor)
    : Tunnel(hub, std::move(info), std::move(link)), acceptor_(std::move(acceptor)) {}

void HTTPTunnel::start() {
  const auto& o = hub_.options();
  // The server must not keep the tunnel alive: the control connection decides its life.
  auto weak = std::weak_ptr<HTTPTunnel>(std::static_pointer_cast<HTTPTunnel>(shared_from_this()));
  HttpHandler handler = [weak](HttpRequest req,
                               tcp::endpoint peer) -> asio::awaitable<HttpResponse> {
    // The lock is held for the whole relay, so a request in progress keeps the tunnel object
    // alive.
    if (auto self = weak.lock()) co_return co_await self->relay(std::move(req), peer);
    co_return textResponse(502, "tunnel closed\n");
  };
  server_ = std::make_shared<HttpServer>(
      std::move(*acceptor_),
      HttpServerLimits{o.maxBody, o.maxConnections, o.visitorTimeout, o.headTimeout, o.bodyTimeout},
      std::move(handler), hub_.log(), "tunnel " + info_.id);
  // Leaves server_ as the listener's sole owner; the moved-from acceptor is of no more use here.
  acceptor_.reset();
  server_->start(hub_.tasks());
}

asio::awaitable<HttpResponse> HTTPTunnel::relay(HttpRequest req, tcp::endpoint peer) {
  auto self = shared_from_this();
  const auto& o = hub_.options();
  if (closed_) co_return textResponse(502, "tunnel closed\n");
  // This and the copies below are taken before the request is moved into the message.
  const bool head = req.method() == http::verb::head;
  // Kept for the log lines (a timeout's always, a reply's only when detailed).
  const std::string method(req.method_string());
  const std::string target(req.target());
  const auto started = std::chrono::steady_clock::now();
  // Gives r1, r2 and so on. Ids are not reused within a tunnel, so a late reply cannot be taken
  // for the answer to a newer request.
  const std::string id = "r" + std::to_string(++nextRequest_);
  protocol::Message m = requestMessage(std::move(req), peer, id);
  stats_->requests++;
  stats_->bytesIn += m.Body.size();

  auto pending = std::make_shared<Pending>(hub_.executor());
  pending_[id] = pending;
  // Removes the entry on each way out, a timeout included; a reply that comes later is then logged
  // as unknown. It refers to id, which is declared earlier and so outlives it.
  struct Forget {
    HTTPTunnel& t;
    const std::string& id;
    ~Forget() { t.pending_.erase(id); }
  } forget{*this, id};

  HttpResponse res;
  if (!link_->send(std::move(m))) {
    res = textResponse(502, "tunnel closed\n");
  } else {
    // The timer doubles as a signal: it ends by expiring or by being cancelled. The wait's result
    // is ignored, and the entry's fields tell which it was.
    pending->wake.expires_after(o.httpTimeout);
    co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // Looked at before tunnelClosed, so a reply that arrived just ahead of the close still reaches
    // the visitor.
    if (pending->reply) {
      auto relayed = responseFromMessage(std::move(*pending->reply), head);
      if (relayed) {
        res = std::move(*relayed);
      } else {
        hub_.log()("tunnel {}: {} {} {}: {}, answered 502", info_.id, endpointText(peer), method,
                   target, relayed.error().text());
        res = unrelayableResponse(relayed.error());
      }
    } else if (pending->tunnelClosed) {
      res = textResponse(502, "tunnel closed\n");
    } else {
      hub_.log()("tunnel {}: {} {} {}: no reply within {} ms, answered 504", info_.id,
                 endpointText(peer), method, target, o.httpTimeout.count());
      res = timeoutResponse(o.httpTimeout);
    }
  }
  const unsigned status = res.status;
  // Judged by status alone, so a 502 or 504 relayed from the client counts as failed too.
  if (status == 502 || status == 504) stats_->failedRequests++;
  stats_->bytesOut += res.body.size();
  if (hub_.log().detailed()) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    hub_.log().detail("tunnel {}: {} {} {} -> {} ({} bytes, {} ms)", info_.id, endpointText(peer),
                      method, target, status, res.body.size(), took.count());
  }
  co_return res;
}

asio::awaitable<void> HTTPTunnel::handleClient(protocol::Message m) {
  if (protocol::parseMessageType(m.Type) != protocol::MessageType::HTTPResponse) co_return;
  auto it = pending_.find(m.RequestID);
  if (it == pending_.end()) {
    hub_.log().detail("tunnel {}: reply for unknown or expired request {}", info_.id, m.RequestID);
    co_return;
  }
  // The entry stays in the map; relay() removes it when it resumes.
  it->second->reply = std::move(m);
  it->second->wake.cancel();
}

void HTTPTunnel::close() {
  if (closed_) return;
  closed_ = true;
  // Before start() there is no server and acceptor_ still holds the listener, so the reset below
  // closes it.
  if (server_) server_->close();
  acceptor_.reset();
  // Cancelling only queues the wake-ups, so no relay() erases its entry while this loop walks the
  // map.
  for (auto& [id, p] : pending_) {
    p->tunnelClosed = true;
    p->wake.cancel();
  }
}

}  // namespace portwick::devserver
