// What an HTTP tunnel reaches, against the real programs a user would put behind it: nginx
// over HTTPS with a certificate made by openssl and on a unix socket, gunicorn on a unix
// socket, a folder served beside nginx serving the same one, routes to two services and a
// service that refuses Host fields not its own, header rules and compression.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "http/gzip.hpp"
#include "protocol/message_types.hpp"
#include "support/local_http_server.hpp"
#include "support/real_services.hpp"
#include "support/test_support.hpp"
#include "support/tunnel_fixture.hpp"

namespace portwick::tunnel {
namespace {

namespace msg = protocol::msg;
using protocol::Message;
using test::FakeControlServer;
using namespace std::chrono_literals;

// A visitor's request, as the edge relays it.
Message visitorRequest(std::string method, std::string url, protocol::HeaderMap headers = {},
                       std::string host = "app.example.com") {
  Message m;
  m.Type = msg::kHTTPRequest;
  m.Method = std::move(method);
  m.URL = std::move(url);
  m.Host = std::move(host);
  m.Headers = std::move(headers);
  return m;
}

// The value of `name` among a reply's fields (canonical names), empty when none.
std::string field(const Message& reply, const std::string& name) {
  const auto it = reply.Headers.find(name);
  return it == reply.Headers.end() || it->second.empty() ? "" : it->second.front();
}

// The lines of `text`, without their line feeds.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The last word of `line`: the connection's number in an access log line.
std::string lastWord(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

// Sees every exchange the forwarder reports.
struct SeenExchange {
  std::string upstream;
  int status = 0;
  std::string error;
};
class Seen final : public ExchangeObserver, public EventObserver {
 public:
  std::size_t keptBodyBytes() const override { return 0; }
  void exchanged(http::LocalRequest, std::size_t, const Result<http::LocalResponse>& outcome,
                 std::chrono::steady_clock::duration, const protocol::Message&,
                 const http::Upstream& to) override {
    exchanges.push_back(
        {to.text(), outcome ? outcome->status : 0, outcome ? "" : outcome.error().text()});
  }
  void httpExchanged(const HTTPExchange& e) override {
    events.push_back({std::string(e.url), e.status, std::string(e.error)});
  }
  std::vector<SeenExchange> exchanges;
  std::vector<SeenExchange> events;  // upstream: the visitor's URL
};

class ReachTest : public test::TunnelFixture {
 protected:
  ReachTest() {
    server_.setRegisterReply(
        [](const Message&, std::size_t) { return FakeControlServer::registered("http", "t1", 0); });
  }

  // A tunnel to `localAddr` that reaches what `reach` says.
  void start(const std::string& localAddr, HTTPReach reach = {}) {
    Config cfg = config("http", localAddr);
    cfg.Reach = std::move(reach);
    TunnelFixture::start(std::move(cfg));
    client_->observeExchanges(seen_);
    client_->observeEvents(seen_);
    conn_ = controlConnection(0);
  }

  // Sends `request` and waits for its reply; `wireBytes` gets the reply's size on the
  // control connection.
  Message send(Message request, std::size_t* wireBytes = nullptr) {
    request.RequestID = fmt::format("r{}", next_++);
    const std::size_t seen = conn_->messageCount();
    const std::size_t rawBefore = conn_->raw().size();
    conn_->send(request);
    std::optional<Message> found;
    runUntil(
        [&] {
          for (std::size_t i = seen; i < conn_->messageCount() && !found; ++i) {
            auto m = conn_->waitMessage(i, 0ms);
            if (m && m->Type == msg::kHTTPResponse && m->RequestID == request.RequestID) found = m;
          }
          return found.has_value();
        },
        20s);
    EXPECT_TRUE(found) << "no reply to " << request.Method << " " << request.URL;
    if (wireBytes != nullptr) *wireBytes = conn_->raw().size() - rawBefore;
    return found.value_or(Message{});
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<FakeControlServer::Connection> conn_;
  int next_ = 0;
};

http::Upstream upstream(http::UpstreamKind kind, std::string address) {
  http::Upstream u;
  u.kind = kind;
  u.address = std::move(address);
  return u;
}

// A route per case, each to `upstreams[i]` at "/case<i>" with its prefix stripped.
HTTPReach routesTo(const std::vector<http::Upstream>& upstreams) {
  HTTPReach reach;
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    reach.routes.push_back({fmt::format("/case{}", i), upstreams[i], true});
  }
  return reach;
}

// The service's certificate, made by openssl for "localhost" and signed by a private
// authority: believed with that authority, refused without it or for another name (here
// the address), taken unchecked when the tunnel says so. The server name goes out (nginx
// shows what it got), and one connection serves request after request.
TEST_F(ReachTest, HTTPSServicesAreBelievedAsTheirTrustSays) {
  test::TempDir dir;
  std::string why;
  if (!test::makeCertificatesWithOpenSSL(dir.path(), {"localhost"}, why)) GTEST_SKIP() << why;
  test::writeFile(dir.path() + "/index.html", "over tls\n");
  test::NginxOptions options;
  options.certFile = dir.path() + "/server.pem";
  options.keyFile = dir.path() + "/server.key";
  options.logConnection = true;
  options.extra = "    add_header X-Server-Name \"[$ssl_server_name]\";\n";
  auto nginx = test::NginxServer::start(dir.path(), why, options);
  if (!nginx) GTEST_SKIP() << why;
  const std::string port = std::to_string(nginx->port());

  struct Case {
    std::string address;
    net::TLSTrust trust;
    std::string error;  // empty: answered
    std::string named;  // the server name nginx got
  };
  const std::vector<Case> cases = {
      {"localhost:" + port, {dir.path() + "/ca.pem", false}, "", "[localhost]"},
      {"localhost:" + port,
       {},
       "certificate verify failed: unable to get local issuer certificate",
       ""},
      {"localhost:" + port, {"", true}, "", "[localhost]"},
      {"127.0.0.1:" + port,
       {dir.path() + "/ca.pem", false},
       "certificate verify failed: IP address mismatch",
       ""},
      {"127.0.0.1:" + port, {"", true}, "", "[]"},
  };
  std::vector<http::Upstream> upstreams;
  for (const auto& c : cases) {
    upstreams.push_back(upstream(http::UpstreamKind::HTTPS, c.address));
    upstreams.back().trust = c.trust;
  }
  start("127.0.0.1:1", routesTo(upstreams));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(upstreams[i].text() + " " + c.trust.caFile +
                 (c.trust.insecure ? " insecure" : ""));
    const Message r = send(visitorRequest("GET", fmt::format("/case{}/", i)));
    if (c.error.empty()) {
      EXPECT_EQ(r.Error, "");
      EXPECT_EQ(r.StatusCode, 200);
      EXPECT_EQ(r.Body, "over tls\n");
      EXPECT_EQ(field(r, "X-Server-Name"), c.named);
    } else {
      EXPECT_EQ(r.StatusCode, 0);
      EXPECT_EQ(r.Error, fmt::format("GET \"https://{}/\": TLS handshake: {}", c.address, c.error));
    }
  }

  // Kept alive: the next requests to a believed service come on the connection it has.
  const std::string before = nginx->accessLog();
  for (int n = 0; n < 3; ++n) EXPECT_EQ(send(visitorRequest("GET", "/case0/")).StatusCode, 200);
  const std::string log = nginx->accessLog().substr(before.size());
  const std::vector<std::string> lines = linesOf(log);
  ASSERT_EQ(lines.size(), 3u) << log;
  for (const auto& line : lines) {
    EXPECT_EQ(lastWord(line), lastWord(lines.front())) << "each request on one connection:\n"
                                                       << log;
  }
}

// A WSGI application under Debian's gunicorn, and nginx, each on a unix socket: requests
// and bodies go both ways, the Host is the visitor's (or localhost), a kept connection is
// used again.
TEST_F(ReachTest, ServicesOnUnixSocketsAnswerAsOverTCP) {
  constexpr const char* kApp = R"PY(
def app(environ, start_response):
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(length) if length else b""
    text = "%s %s host=%s body=%s" % (environ["REQUEST_METHOD"], environ["PATH_INFO"],
                                      environ.get("HTTP_HOST", ""), body.decode())
    start_response("200 OK", [("Content-Type", "text/plain"), ("X-App", "wsgi")])
    return [text.encode()]
)PY";
  std::string why;
  auto gunicorn = test::GunicornServer::start(kApp, why);
  if (!gunicorn) GTEST_SKIP() << why;
  test::TempDir www;
  test::writeFile(www.path() + "/page.html", "from nginx\n");
  test::NginxOptions options;
  options.unixSocket = www.path() + "/nginx.sock";
  options.logConnection = true;
  auto nginx = test::NginxServer::start(www.path(), why, options);
  if (!nginx) GTEST_SKIP() << why;

  start("127.0.0.1:1", routesTo({upstream(http::UpstreamKind::Unix, gunicorn->socketPath()),
                                 upstream(http::UpstreamKind::Unix, options.unixSocket)}));
  Message post = visitorRequest("POST", "/case0/submit");
  post.Body = "a=1";
  const Message posted = send(post);
  EXPECT_EQ(posted.Error, "");
  EXPECT_EQ(posted.StatusCode, 200);
  EXPECT_EQ(posted.Body, "POST /submit host=app.example.com body=a=1");
  EXPECT_EQ(field(posted, "X-App"), "wsgi");
  const Message hostless = send(visitorRequest("GET", "/case0/x", {}, ""));
  EXPECT_EQ(hostless.Body, "GET /x host=localhost body=");

  for (int n = 0; n < 3; ++n) {
    const Message page = send(visitorRequest("GET", "/case1/page.html"));
    EXPECT_EQ(page.Error, "");
    EXPECT_EQ(page.Body, "from nginx\n");
  }
  const std::vector<std::string> lines = linesOf(nginx->accessLog());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lastWord(lines[0]), lastWord(lines[2])) << "one connection for the three";
}

// A service that is not there: the failure reply names where the request went.
TEST_F(ReachTest, AnUpstreamThatCannotBeReachedIsNamedInTheFailure) {
  test::TempDir dir;
  const std::string gone = dir.path() + "/gone.sock";
  start("127.0.0.1:1", routesTo({upstream(http::UpstreamKind::Unix, gone)}));
  const Message r = send(visitorRequest("GET", "/case0/x?q=1"));
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(r.Error,
            fmt::format("GET \"/x?q=1\" on unix:{}: dial unix {}: No such file or directory", gone,
                        gone));
}

// A folder that the client serves and nginx serving the same folder, both through the
// tunnel: the same answers, field for field where they describe the file.
TEST_F(ReachTest, AFolderIsServedAsNginxServesIt) {
  test::TempDir root;
  std::filesystem::create_directories(root.path() + "/sub");
  test::writeFile(root.path() + "/index.html", "<h1>home</h1>\n");
  test::writeFile(root.path() + "/a.txt", "abcdefghijklmnopqrstuvwxyz\n");
  test::writeFile(root.path() + "/style.css", "body { margin: 0 }\n");
  test::writeFile(root.path() + "/data.json", "{\"a\": 1}\n");
  test::writeFile(root.path() + "/sub/index.html", "sub\n");
  ::chmod(root.path().c_str(), 0755);
  std::string why;
  auto nginx = test::NginxServer::start(root.path(), why);
  if (!nginx) GTEST_SKIP() << why;
  start("127.0.0.1:1", routesTo({upstream(http::UpstreamKind::Folder, root.path()),
                                 upstream(http::UpstreamKind::HTTP, nginx->address())}));

  // The validators of a first answer, for the conditional requests.
  const Message first = send(visitorRequest("GET", "/case1/a.txt"));
  ASSERT_EQ(first.StatusCode, 200) << first.Error;
  const std::string etag = field(first, "Etag");
  const std::string modified = field(first, "Last-Modified");
  ASSERT_FALSE(etag.empty());

  struct Case {
    std::string method, target;
    protocol::HeaderMap headers;
  };
  const std::vector<Case> cases = {
      {"GET", "/", {}},
      {"GET", "/a.txt", {}},
      {"HEAD", "/a.txt", {}},
      {"GET", "/style.css", {}},
      {"GET", "/data.json", {}},
      {"GET", "/sub/", {}},
      {"GET", "/sub", {}},
      {"GET", "/missing.txt", {}},
      {"GET", "/a.txt", {{"Range", {"bytes=0-3"}}}},
      {"GET", "/a.txt", {{"Range", {"bytes=-5"}}}},
      {"GET", "/a.txt", {{"Range", {"bytes=100-"}}}},
      {"GET", "/a.txt", {{"If-None-Match", {etag}}}},
      {"GET", "/a.txt", {{"If-Modified-Since", {modified}}}},
      {"GET", "/a.txt", {{"If-None-Match", {"\"other\""}}}},
      {"POST", "/a.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + ::testing::PrintToString(c.headers));
    const Message ours = send(visitorRequest(c.method, "/case0" + c.target, c.headers));
    const Message theirs = send(visitorRequest(c.method, "/case1" + c.target, c.headers));
    ASSERT_EQ(ours.Error, "");
    EXPECT_EQ(ours.StatusCode, theirs.StatusCode);
    if (theirs.StatusCode == 200 || theirs.StatusCode == 206 || theirs.StatusCode == 304) {
      for (const char* name :
           {"Content-Type", "Content-Length", "Etag", "Last-Modified", "Content-Range"}) {
        EXPECT_EQ(field(ours, name), field(theirs, name)) << name;
      }
      EXPECT_EQ(ours.Body, theirs.Body);
    }
    if (theirs.StatusCode == 416) {
      EXPECT_EQ(field(ours, "Content-Range"), field(theirs, "Content-Range"));
    }
  }
  // Every answer of the folder reached the observers, named after it.
  ASSERT_FALSE(seen_->exchanges.empty());
  std::size_t fromFolder = 0;
  for (const auto& e : seen_->exchanges) fromFolder += e.upstream == "file:" + root.path();
  EXPECT_EQ(fromFolder, cases.size());
  EXPECT_EQ(seen_->events.size(), seen_->exchanges.size());
}

// Nothing outside the folder is ever served, however the path is written, nor a dot file.
TEST_F(ReachTest, AFolderNeverServesWhatLiesOutsideIt) {
  test::TempDir top;
  const std::string root = top.path() + "/site";
  std::filesystem::create_directories(root + "/sub");
  test::writeFile(root + "/index.html", "inside\n");
  test::writeFile(root + "/.env", "TOKEN=dot file\n");
  test::writeFile(top.path() + "/outside.txt", "the secret outside\n");
  std::filesystem::create_directory_symlink(top.path(), root + "/up");
  std::filesystem::create_symlink(top.path() + "/outside.txt", root + "/link.txt");
  start("127.0.0.1:1", routesTo({upstream(http::UpstreamKind::Folder, root)}));
  for (const std::string target :
       {"/../outside.txt", "/%2e%2e/outside.txt", "/%2E%2E%2Foutside.txt",
        "/sub/..%2f..%2foutside.txt", "/sub/%2e%2e/%2e%2e/outside.txt", "/up/outside.txt",
        "/link.txt", "/.env", "/%2eenv", "/sub/../../outside.txt", "/..%5coutside.txt"}) {
    const Message r = send(visitorRequest("GET", "/case0" + target));
    EXPECT_EQ(r.StatusCode, 404) << target << " " << r.Error;
    EXPECT_EQ(r.Body.find("secret"), std::string::npos) << target;
    EXPECT_EQ(r.Body.find("TOKEN"), std::string::npos) << target;
  }
  EXPECT_EQ(send(visitorRequest("GET", "/case0/")).Body, "inside\n");
}

// A file larger than a reply may carry gets the failure reply, and the log hears of it;
// the file is never read (it is sparse: reading it would take seconds).
TEST_F(ReachTest, AFileTooLargeToCarryGetsTheFailureReply) {
  test::TempDir root;
  test::writeFile(root.path() + "/big.bin", "");
  std::filesystem::resize_file(root.path() + "/big.bin", kMaxForwardedBody + 1);
  start("127.0.0.1:1", routesTo({upstream(http::UpstreamKind::Folder, root.path())}));
  const Message r = send(visitorRequest("GET", "/case0/big.bin"));
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(r.Error, fmt::format("GET \"/big.bin\" on file:{}: \"big.bin\" is larger than the {} "
                                 "bytes a reply may carry",
                                 root.path(), kMaxForwardedBody));
  ASSERT_EQ(seen_->events.size(), 1u);
  EXPECT_EQ(seen_->events[0].upstream, "/case0/big.bin") << "the visitor's URL";
  EXPECT_NE(seen_->events[0].error.find("larger than"), std::string::npos);
  // A range of it that fits is served.
  const Message part = send(visitorRequest("GET", "/case0/big.bin", {{"Range", {"bytes=0-9"}}}));
  EXPECT_EQ(part.StatusCode, 206);
  EXPECT_EQ(part.Body, std::string(10, '\0'));
}

// Each path goes to its route's service, the longest prefix first, whole segments only; a
// stripped prefix does not reach the service; the rest goes to the tunnel's own. With
// rewrite, each service hears its own host:port as the Host.
TEST_F(ReachTest, RoutesSendEachPathToItsServiceWithItsOwnHost) {
  test::LocalHttpServer own(
      [](const test::ReceivedRequest& r) { return test::Reply::text("own " + r.target); });
  test::LocalHttpServer api(
      [](const test::ReceivedRequest& r) { return test::Reply::text("api " + r.target); });
  test::LocalHttpServer v2(
      [](const test::ReceivedRequest& r) { return test::Reply::text("v2 " + r.target); });
  HTTPReach reach;
  reach.routes = {{"/api", upstream(http::UpstreamKind::HTTP, api.address()), true},
                  {"/api/v2", upstream(http::UpstreamKind::HTTP, v2.address()), false}};
  reach.hostHeader = "rewrite";
  start(own.address(), reach);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "own /"},
      {"/apiary", "own /apiary"},
      {"/api", "api /"},
      {"/api/users?x=1", "api /users?x=1"},
      {"/api/v2/items", "v2 /api/v2/items"},
      {"/api/v20", "api /v20"},
      {"http://app.example.com/api/abs?q", "api /abs?q"},
  };
  for (const auto& [target, body] : cases) {
    const Message r = send(visitorRequest("GET", target));
    EXPECT_EQ(r.Body, body) << target << " " << r.Error;
  }
  for (auto* s : {&own, &api, &v2}) {
    for (const auto& r : s->requests()) {
      EXPECT_EQ(r.header("Host").value_or(""), s->address()) << r.target;
    }
  }
  // The visitor's own URL is what the observers report.
  EXPECT_EQ(seen_->events.at(3).upstream, "/api/users?x=1");
  EXPECT_EQ(seen_->exchanges.at(3).upstream, api.address());
}

// Fields come out of and go into the request and the reply as the rules say.
TEST_F(ReachTest, HeaderRulesChangeWhatGoesAndWhatComesBack) {
  test::LocalHttpServer own([](const test::ReceivedRequest&) {
    test::Reply r = test::Reply::text("ok");
    r.headers = {
        {"X-Powered-By", "framework 1.0"}, {"Server", "dev"}, {"Cache-Control", "no-cache"}};
    return r;
  });
  HTTPReach reach;
  reach.requestHeaders = {.remove = {"X-Debug", "Cookie"}, .add = {{"X-From", "tunnel"}}};
  reach.responseHeaders = {.remove = {"x-powered-by", "Server"},
                           .add = {{"X-Frame-Options", "DENY"}, {"Cache-Control", "private"}}};
  start(own.address(), reach);
  const Message r = send(visitorRequest(
      "GET", "/", {{"x-debug", {"1"}}, {"Cookie", {"a=b"}}, {"Accept", {"text/html"}}}));
  EXPECT_EQ(r.StatusCode, 200) << r.Error;
  auto got = own.waitRequest(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->count("X-Debug"), 0u);
  EXPECT_EQ(got->count("Cookie"), 0u);
  EXPECT_EQ(got->header("X-From"), "tunnel");
  EXPECT_EQ(got->header("Accept"), "text/html");
  EXPECT_EQ(r.Headers.count("X-Powered-By"), 0u);
  EXPECT_EQ(r.Headers.count("Server"), 0u);
  EXPECT_EQ(field(r, "X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Headers.at("Cache-Control"), (std::vector<std::string>{"no-cache", "private"}));
}

// A service that refuses Host fields not its own, as development servers do ("Invalid Host
// header"): the visitor's is refused, its own (rewrite, or the value given) is taken.
class HostRuleTest : public ReachTest,
                     public ::testing::WithParamInterface<std::pair<std::string, int>> {};

constexpr const char* kStrictHost = R"PY(
import http.server, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        port = self.server.server_address[1]
        host = self.headers.get("Host", "")
        name = host.rsplit(":", 1)[0] if host.rsplit(":", 1)[-1].isdigit() else host
        allowed = name in ("localhost", "127.0.0.1", "[::1]") and (host == name or host.endswith(":%d" % port))
        body = b"hello" if allowed else b"Invalid Host header"
        self.send_response(200 if allowed else 403)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
)PY";

TEST_P(HostRuleTest, AServiceThatRefusesForeignHostsTakesItsOwn) {
  std::string why;
  auto service = test::PythonService::start(kStrictHost, why);
  if (!service) GTEST_SKIP() << why;
  HTTPReach reach;
  reach.hostHeader = GetParam().first;
  start(service->address(), reach);
  const Message r = send(visitorRequest("GET", "/", {}, "app.example.com"));
  EXPECT_EQ(r.StatusCode, GetParam().second) << r.Body << r.Error;
}

INSTANTIATE_TEST_SUITE_P(Rules, HostRuleTest,
                         ::testing::Values(std::pair<std::string, int>{"", 403},
                                           std::pair<std::string, int>{"preserve", 403},
                                           std::pair<std::string, int>{"rewrite", 200},
                                           std::pair<std::string, int>{"localhost", 200},
                                           std::pair<std::string, int>{"evil.example", 403}));

// A page set as a development site serves it: markup, data and script, 200 KiB together,
// with words that repeat as they do in real pages but not in a fixed pattern.
std::map<std::string, std::pair<std::string, std::string>> pageSet() {
  const std::vector<std::string> words = {
      "div",         "class",  "container", "item",       "button", "primary", "user",
      "name",        "value",  "function",  "return",     "const",  "data",    "title",
      "description", "price",  "list",      "href",       "span",   "table",   "row",
      "column",      "header", "footer",    "navigation", "link",   "style"};
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  auto text = [&](std::size_t size, const std::string& open, const std::string& close) {
    std::string out;
    while (out.size() < size) {
      out += open + words[next() % words.size()] + "-" + std::to_string(next() % 1000) + " " +
             words[next() % words.size()] + close;
    }
    return out.substr(0, size);
  };
  return {{"/index.html",
           {"text/html; charset=utf-8", text(80 * 1024, "<div class=\"", "\"></div>\n")}},
          {"/data.json", {"application/json", text(70 * 1024, "{\"key\":\"", "\"},\n")}},
          {"/app.js", {"text/javascript", text(50 * 1024, "const x = f(\"", "\");\n")}}};
}

// With compress, a textual reply goes gzipped to a visitor that takes gzip: fewer bytes
// on the control connection, the same body once decoded, its fields saying so; a visitor
// that does not take gzip gets it as it was.
TEST_F(ReachTest, CompressionSavesBytesOnTheControlConnection) {
  const auto pages = pageSet();
  test::LocalHttpServer own([&](const test::ReceivedRequest& r) {
    const auto& [type, body] = pages.at(r.target);
    test::Reply reply = test::Reply::text(body);
    reply.headers = {{"Content-Type", type}};
    return reply;
  });
  HTTPReach reach;
  reach.compress = true;
  start(own.address(), reach);
  std::size_t plainBytes = 0, packedBytes = 0, bodies = 0;
  for (const auto& [path, page] : pages) {
    SCOPED_TRACE(path);
    std::size_t plain = 0, packed = 0;
    const Message whole =
        send(visitorRequest("GET", path, {{"Accept-Encoding", {"identity"}}}), &plain);
    const Message gz =
        send(visitorRequest("GET", path, {{"Accept-Encoding", {"gzip, deflate, br"}}}), &packed);
    EXPECT_EQ(whole.Body, page.second);
    EXPECT_EQ(field(whole, "Content-Encoding"), "");
    EXPECT_EQ(field(gz, "Content-Encoding"), "gzip");
    EXPECT_EQ(field(gz, "Vary"), "Accept-Encoding");
    EXPECT_EQ(field(gz, "Content-Length"), std::to_string(gz.Body.size()));
    std::string decoded;
    http::GzipDecoder d;
    ASSERT_TRUE(d.write(gz.Body, [&](std::string_view piece) -> Result<void> {
      decoded.append(piece);
      return {};
    }));
    EXPECT_EQ(decoded, page.second);
    plainBytes += plain;
    packedBytes += packed;
    bodies += page.second.size();
  }
  // Bodies travel in base64: a byte saved in the body is a byte and a third saved here.
  EXPECT_GT(plainBytes, bodies * 4 / 3);
  EXPECT_LT(packedBytes * 3, plainBytes) << "compressed " << packedBytes << " of " << plainBytes;
  std::printf("[ compress ] %zu body bytes: %zu bytes of http_response plain, %zu gzipped\n",
              bodies, plainBytes, packedBytes);
}

}  // namespace
}  // namespace portwick::tunnel
