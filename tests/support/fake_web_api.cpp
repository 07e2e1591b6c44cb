/*
 * Answers a small web API and its sign-in page over a real socket, inside the test process. The
 * constructor starts a LocalHttpServer whose handler is answer(), which runs on that server's own
 * thread. The override, approval and account are shared between that thread and the test, so mu_
 * guards them. A request goes first to the override, then to the built-in routes, and ends in a
 * 404.
 */
#include "support/fake_web_api.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "account/web_url.hpp"
#include "common/url_query.hpp"

namespace portwick::test {

Reply jsonReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

FakeWebAPI::FakeWebAPI(bool https) {
  LocalHttpServer::Options options;
  if (https) {
#ifdef PORTWICK_TEST_TLS
    TestCertificates certs = makeTestCertificates();
    caPem_ = certs.caPem;
    options.tls = LocalHttpServer::Tls{certs.serverCertPem, certs.serverKeyPem};
#else
    throw std::logic_error("this build's test server has no TLS");
#endif
  }
  server_ = std::make_unique<LocalHttpServer>(
      [this](const ReceivedRequest& r) { return answer(r); }, options);
  // The URL holds the port picked when the server started, so it is known only now. The server
  // thread is already running and may be in answer(), hence the lock.
  std::lock_guard lock(mu_);
  account_.exchangeAPIURL = url();
}

FakeWebAPI::Account FakeWebAPI::account() {
  std::lock_guard lock(mu_);
  return account_;
}

void FakeWebAPI::setAccount(Account a) {
  std::lock_guard lock(mu_);
  account_ = std::move(a);
}

std::string FakeWebAPI::url(std::string_view path) const {
  // The base is built with a slash that is then dropped, so an empty path gives just scheme, host
  // and port.
  std::string base = server_->url("/");
  base.pop_back();
  return base + std::string(path);
}

void FakeWebAPI::setOverride(Override o) {
  std::lock_guard lock(mu_);
  override_ = std::move(o);
}

void FakeWebAPI::setApproval(Approval a) {
  std::lock_guard lock(mu_);
  approval_ = a;
}

Reply FakeWebAPI::answer(const ReceivedRequest& r) {
  Override o;
  Approval approval;
  Account a;
  {
    // Working on copies lets the override run without the lock, so it may itself call setOverride
    // or setAccount without a deadlock.
    std::lock_guard lock(mu_);
    o = override_;
    approval = approval_;
    a = account_;
  }
  if (o) {
    if (auto reply = o(r)) return *reply;
  }
  const auto [path, query] = url::splitTarget(r.target);
  const bool authorized = r.header("Authorization") == "Bearer " + a.token;

  if (r.method == "GET" && path == "/api/me") {
    if (!authorized) return jsonReply(401, R"({"error":"invalid token"})");
    return jsonReply(200, fmt::format(R"({{"id":"{}","username":"{}","role":"{}"}})", a.userID,
                                      a.username, a.role));
  }
  if (r.method == "GET" && path == "/cli-login") {
    const auto q = url::parseQuery(query);
    auto first = [&q](const std::string& k) {
      auto it = q.find(k);
      return it == q.end() ? std::string() : it->second.front();
    };
    url::QueryValues back;
    // kNoState enters neither state branch and returns only the code. For a state of "abc",
    // kWrongState sends back "abc0".
    if (approval == Approval::kRightState || approval == Approval::kNoCode) {
      back["state"] = {first("state")};
    }
    if (approval == Approval::kWrongState) back["state"] = {first("state") + "0"};
    if (approval != Approval::kNoCode) back["code"] = {a.code};
    Reply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", first("callback") + "?" + url::encodeQuery(back)}};
    return redirect;
  }
  if (r.method == "POST" && path == "/api/cli-login/exchange") {
    // The body is compared byte for byte, so even an extra space gives 400. The code is not used
    // up and can be exchanged again.
    if (r.body != fmt::format(R"({{"code":"{}"}})", a.code)) {
      return jsonReply(400, R"({"error":"invalid or expired code"})");
    }
    return jsonReply(200, fmt::format(R"({{"token":"{}","apiURL":"{}","serverAddr":"{}",)"
                                      R"("user":{{"id":"{}","username":"{}","role":"{}"}}}})",
                                      a.token, a.exchangeAPIURL, a.exchangeServerAddr, a.userID,
                                      a.username, a.role));
  }
  if (r.method == "PATCH" && path.starts_with("/api/client/tunnels/")) {
    if (!authorized) return jsonReply(401, R"({"error":"unauthorized"})");
    Reply done;
    done.status = 204;
    return done;
  }
  Reply missing;
  missing.status = 404;
  missing.body = "404 page not found\n";
  return missing;
}

}  // namespace portwick::test
