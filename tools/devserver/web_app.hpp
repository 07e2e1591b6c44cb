#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http_server.hpp"

namespace portwick::devserver {

class Hub;

// The web API and web app that the client calls, served alike on both web listeners:
//   GET   /api/me                    the identity behind a bearer token
//   GET   /cli-login                 approves at once: redirects to `callback` with the
//                                    `state` and a one-time `code`
//   POST  /api/cli-login/exchange    a code for the token and the server's addresses
//   PATCH /api/client/tunnels/{id}   attaches {"customDomain": ...} to a live tunnel
//   GET   /dashboard                 the live tunnels and their traffic (HTML)
//   GET   /api/tunnels               the same as JSON
class WebApp {
 public:
  explicit WebApp(Hub& hub);

  // The addresses that a code exchange hands out; set once the listeners are bound.
  void setAddresses(std::string apiURL, std::string controlAddr);

  HttpResponse handle(const HttpRequest& req);

 private:
  HttpResponse me(const HttpRequest& req);
  HttpResponse cliLogin(std::string_view query);
  HttpResponse exchange(const HttpRequest& req);
  HttpResponse patchTunnel(const HttpRequest& req, std::string_view id);
  HttpResponse dashboard();
  HttpResponse tunnels();
  bool authorized(const HttpRequest& req) const;

  Hub& hub_;
  std::string apiURL_;
  std::string controlAddr_;
  std::map<std::string, std::chrono::steady_clock::time_point> codes_;  // code -> expiry
};

// {"error": text} with `status`.
HttpResponse jsonError(unsigned status, std::string_view text);

// Reads the string member `name` of a JSON object body; an error names what is wrong.
Result<std::string> stringMember(std::string_view body, std::string_view name);

}  // namespace portwick::devserver
