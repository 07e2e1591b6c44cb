/*
 * Answers the web requests for login, the API and the dashboard. handle() picks a handler by path
 * and method, and the handler returns a complete response. A login takes two requests that share
 * codes_: cliLogin() stores a new code with its expiry and redirects the browser with it, and
 * exchange() later trades that code for the token. Tunnels and their custom domains live in the
 * hub and are looked up on each request. setAddresses() has to run before the first exchange,
 * which otherwise hands out empty addresses.
 */
#include "web_app.hpp"

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/url_escape.hpp"
#include "common/url_query.hpp"
#include "dashboard.hpp"
#include "hub.hpp"
#include "web_text.hpp"

namespace portwick::devserver {

namespace http = boost::beast::http;

namespace {

constexpr std::chrono::minutes kCodeLifetime{5};
// Bounds codes_, which grows with each approved login until codes are exchanged or found expired.
constexpr std::size_t kMaxCodes = 1000;
constexpr std::string_view kUserID = "1";
constexpr std::string_view kUsername = "dev";
constexpr std::string_view kRole = "admin";

HttpResponse jsonResponse(unsigned status, std::string body) {
  return textResponse(status, std::move(body), "application/json");
}

// Shared by /api/me and the code exchange, so that both describe the same user. The id is a JSON
// string, not a number.
std::string userJSON() {
  std::string out = "{\"id\":";
  json::appendString(out, kUserID);
  out += ",\"username\":";
  json::appendString(out, kUsername);
  out += ",\"role\":";
  json::appendString(out, kRole);
  return out + "}";
}

HttpResponse notAllowed(std::string_view allow) {
  auto res = jsonError(405, "method not allowed");
  res.add("Allow", allow);
  return res;
}

}  // namespace

HttpResponse jsonError(unsigned status, std::string_view text) {
  std::string body = "{\"error\":";
  json::appendString(body, text);
  return jsonResponse(status, body + "}");
}

Result<std::string> stringMember(std::string_view body, std::string_view name) {
  // The whole body is checked up front because the loop below does not test the reader for errors.
  if (auto ok = json::checkDocument(body); !ok) return fail(ok.error());
  json::Reader r(body);
  if (r.peek() != json::Kind::Object) return fail("expected a JSON object");
  r.beginObject();
  std::string key;
  std::optional<std::string> value;
  while (r.nextMember(key)) {
    // A member of the right name but another type is skipped, so {"code":5} ends in the missing
    // member error. If a name repeats, the last string wins, and emplace() clears the earlier one.
    if (key == name && r.peek() == json::Kind::String) {
      value.emplace();
      r.readString(*value);
    } else {
      r.skipValue();
    }
  }
  if (!value) return fail(fmt::format("missing string member {}", name));
  return *value;
}

WebApp::WebApp(Hub& hub) : hub_(hub) {}

void WebApp::setAddresses(std::string apiURL, std::string controlAddr) {
  apiURL_ = std::move(apiURL);
  controlAddr_ = std::move(controlAddr);
}

bool WebApp::authorized(const HttpRequest& req) const {
  // Compares the whole header value, case included, so "bearer" in lower case is refused. A
  // request without the header yields an empty value, which cannot match because of the prefix.
  return req[http::field::authorization] == "Bearer " + hub_.options().token;
}

// The path is matched before the method: a known path with the wrong method gets 405 with an Allow
// header, and an unknown path gets 404.
HttpResponse WebApp::handle(const HttpRequest& req) {
  const auto [path, query] = url::splitTarget(req.target());
  const auto method = req.method();
  constexpr std::string_view kTunnels = "/api/client/tunnels/";
  if (path == "/api/me") {
    return method == http::verb::get ? me(req) : notAllowed("GET");
  }
  if (path == "/cli-login") {
    return method == http::verb::get ? cliLogin(query) : notAllowed("GET");
  }
  if (path == "/api/cli-login/exchange") {
    return method == http::verb::post ? exchange(req) : notAllowed("POST");
  }
  // Exactly one non-empty segment may follow the prefix. Both /api/client/tunnels/ and
  // /api/client/tunnels/a/b fall through to the 404.
  if (path.starts_with(kTunnels) && path.size() > kTunnels.size() &&
      path.find('/', kTunnels.size()) == std::string_view::npos) {
    return method == http::verb::patch ? patchTunnel(req, path.substr(kTunnels.size()))
                                       : notAllowed("PATCH");
  }
  if (path == "/dashboard") {
    return method == http::verb::get ? dashboard() : notAllowed("GET");
  }
  if (path == "/api/tunnels") {
    return method == http::verb::get ? tunnels() : notAllowed("GET");
  }
  if (path == "/") {
    auto res = textResponse(302, "see /dashboard\n");
    res.add("Location", "/dashboard");
    return res;
  }
  return jsonError(404, "not found");
}

HttpResponse WebApp::me(const HttpRequest& req) {
  if (!authorized(req)) {
    hub_.log()("web: /api/me refused: invalid token");
    return jsonError(401, "invalid token");
  }
  return jsonResponse(200, userJSON());
}

HttpResponse WebApp::cliLogin(std::string_view query) {
  const auto callback = web::queryValue(query, "callback");
  const auto state = web::queryValue(query, "state");
  // The redirect carries a code that can be exchanged for the token, so the callback is checked
  // before any code is made.
  if (!callback || !web::isLoopbackHTTPURL(*callback)) {
    hub_.log()("web: login refused: callback is not a loopback http URL");
    return textResponse(400, "callback must be an http URL on this machine\n");
  }
  if (!state || state->empty()) {
    hub_.log()("web: login refused: no state");
    return textResponse(400, "state is required\n");
  }
  const auto now = std::chrono::steady_clock::now();
  // No timer clears old codes; each login does it here, before the limit is tested, so that
  // expired codes do not count towards it.
  std::erase_if(codes_, [&](const auto& c) { return c.second < now; });
  if (codes_.size() >= kMaxCodes) return textResponse(503, "too many logins in progress\n");
  const std::string code = randomHex(16);
  // The steady clock keeps the lifetime at five minutes even if the system time is changed.
  codes_[code] = now + kCodeLifetime;
  // The state goes back as it came, so the client can match the answer to its request. A callback
  // ending in /cb becomes /cb?state=s&code=c.
  const std::string location = web::appendQuery(*callback, {{"state", *state}, {"code", code}});
  hub_.log()("web: login approved for user {}, browser sent back to {}", kUsername, *callback);
  // The body repeats the target as a link for a browser that does not follow the redirect. It is
  // escaped because the address contains at least one & and text taken from the request.
  auto res = textResponse(
      302,
      fmt::format("<!doctype html><p>Login approved. Continue at <a href=\"{0}\">{0}</a>.</p>\n",
                  web::escapeHTML(location)),
      "text/html; charset=utf-8");
  res.add("Location", location);
  return res;
}

HttpResponse WebApp::exchange(const HttpRequest& req) {
  auto code = stringMember(req.body(), "code");
  if (!code) return jsonError(400, "bad request: " + code.error().text());
  auto it = codes_.find(*code);
  // An expired code may still be in the map, since only cliLogin() sweeps it, so the expiry is
  // tested again here. Unknown and expired codes get the same answer.
  if (it == codes_.end() || it->second < std::chrono::steady_clock::now()) {
    if (it != codes_.end()) codes_.erase(it);
    hub_.log()("web: login code exchange refused: unknown or expired code");
    return jsonError(400, "invalid or expired code");
  }
  // Removed before the response is built, which makes the code work only once.
  codes_.erase(it);
  std::string body = "{\"token\":";
  json::appendString(body, hub_.options().token);
  body += ",\"apiURL\":";
  json::appendString(body, apiURL_);
  body += ",\"serverAddr\":";
  json::appendString(body, controlAddr_);
  body += ",\"user\":" + userJSON() + "}";
  hub_.log()("web: login code exchanged for the token of user {}", kUsername);
  return jsonResponse(200, body);
}

// Checks the token, the body, the domain and the tunnel in that order, and changes the hub only
// when all of them pass. The id is decoded first because the refusal messages name it.
HttpResponse WebApp::patchTunnel(const HttpRequest& req, std::string_view escapedID) {
  const std::string id = url::decodeLenient(escapedID, false);
  if (!authorized(req)) {
    hub_.log()("web: custom domain for tunnel {} refused: invalid token", id);
    return jsonError(401, "invalid token");
  }
  auto domain = stringMember(req.body(), "customDomain");
  if (!domain) return jsonError(400, "bad request: " + domain.error().text());
  if (!web::isDomainName(*domain)) {
    hub_.log()("web: custom domain for tunnel {} refused: invalid domain", id);
    return jsonError(400, "invalid custom domain");
  }
  if (!hub_.find(id)) {
    hub_.log()("web: custom domain for tunnel {} refused: no such tunnel", id);
    return jsonError(404, "tunnel not found");
  }
  hub_.setCustomDomain(id, *domain);
  hub_.log()("tunnel {}: custom domain {}", id, *domain);
  std::string body = "{\"id\":";
  json::appendString(body, id);
  body += ",\"customDomain\":";
  json::appendString(body, *domain);
  return jsonResponse(200, body + "}");
}

HttpResponse WebApp::dashboard() {
  std::vector<TunnelView> views;
  for (const auto& t : hub_.tunnels()) {
    // The custom domain is looked up by id because the hub keeps it, not TunnelInfo.
    views.push_back({t->info(), t->stats(), hub_.customDomain(t->info().id)});
  }
  return textResponse(200, renderDashboard(views, std::chrono::system_clock::now()),
                      "text/html; charset=utf-8");
}

HttpResponse WebApp::tunnels() {
  std::vector<TunnelView> views;
  for (const auto& t : hub_.tunnels()) {
    views.push_back({t->info(), t->stats(), hub_.customDomain(t->info().id)});
  }
  return jsonResponse(200, tunnelsJSON(views));
}

}  // namespace portwick::devserver
