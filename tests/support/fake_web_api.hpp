#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/local_http_server.hpp"

namespace portwick::test {

// An in-process stand-in for the service's web app and its API on 127.0.0.1, plain HTTP or
// HTTPS (its certificate signed by a private authority, see caPem). By default it behaves
// like the real one for one account:
//   GET  /api/me                    200 with the identity for "Bearer <token>", else 401
//   GET  /cli-login?...             the user approves at once: 302 to the callback with
//                                   the state (as `approval` says) and the code
//   POST /api/cli-login/exchange    200 with token, apiURL, serverAddr and user for
//                                   {"code":"<code>"}, else 400 with an error object
//   PATCH /api/client/tunnels/<id>  204 for "Bearer <token>", else 401 with an error object
//   anything else                   404
// A test answers any request its own way with an override, and every request is recorded.
class FakeWebAPI {
 public:
  enum class Approval { kRightState, kWrongState, kNoState, kNoCode };
  // Consulted first; nullopt leaves the request to the default behaviour.
  using Override = std::function<std::optional<Reply>(const ReceivedRequest&)>;

  explicit FakeWebAPI(bool https = false);

  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path = "") const;
  // The certificate authority that signed the HTTPS certificate, PEM (empty for HTTP).
  const std::string& caPem() const { return caPem_; }

  void setOverride(Override o);
  void setApproval(Approval a);

  std::vector<ReceivedRequest> requests() { return server_->requests(); }
  std::optional<ReceivedRequest> waitRequest(std::size_t index,
                                             std::chrono::milliseconds timeout = 5s) {
    return server_->waitRequest(index, timeout);
  }
  LocalHttpServer& server() { return *server_; }

  // The one account it knows. The exchange hands out its token, exchangeAPIURL (by default
  // this server's URL) and exchangeServerAddr.
  struct Account {
    std::string token = "tok-3f9a";
    std::string code = "code-77";
    std::string userID = "u-1";
    std::string username = "alice";
    std::string role = "admin";
    std::string exchangeAPIURL;
    std::string exchangeServerAddr = "127.0.0.1:9000";
  };
  Account account();
  void setAccount(Account a);

 private:
  Reply answer(const ReceivedRequest& r);

  std::string caPem_;
  std::mutex mu_;
  Override override_;
  Account account_;
  Approval approval_ = Approval::kRightState;
  std::unique_ptr<LocalHttpServer> server_;
};

// A JSON reply with `status` and `body`.
Reply jsonReply(int status, std::string body);

}  // namespace portwick::test
