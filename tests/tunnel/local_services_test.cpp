// Forwarded HTTP against real programs as the local service: what they write beyond an
// answer, and how they take a visitor's request target.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "protocol/message_types.hpp"
#include "support/raw_exchange.hpp"
#include "support/real_services.hpp"
#include "support/test_support.hpp"
#include "support/tunnel_fixture.hpp"

namespace portwick::tunnel {
namespace {

namespace msg = protocol::msg;
using protocol::Message;
using test::FakeControlServer;
using namespace std::chrono_literals;

// A session registered as an http tunnel to `localAddr`, with a helper that sends one
// visitor's request and waits for its reply.
class LocalServiceTest : public test::TunnelFixture {
 protected:
  LocalServiceTest() {
    server_.setRegisterReply(
        [](const Message&, std::size_t) { return FakeControlServer::registered("http", "t1", 0); });
  }

  void start(const std::string& localAddr) {
    TunnelFixture::start(config("http", localAddr));
    conn_ = controlConnection(0);
  }

  Message exchange(const std::string& id, const std::string& method, const std::string& url) {
    Message request;
    request.Type = msg::kHTTPRequest;
    request.RequestID = id;
    request.Method = method;
    request.URL = url;
    if (method == "PUT" || method == "POST") request.Body = "body of " + id;
    const std::size_t seen = conn_->messageCount();
    conn_->send(request);
    std::optional<Message> found;
    runUntil([&] {
      for (std::size_t i = seen; i < conn_->messageCount() && !found; ++i) {
        auto m = conn_->waitMessage(i, 0ms);
        if (m && m->Type == msg::kHTTPResponse && m->RequestID == id) found = m;
      }
      return found.has_value();
    });
    EXPECT_TRUE(found) << "no reply to " << id;
    return found.value_or(Message{});
  }

  std::shared_ptr<FakeControlServer::Connection> conn_;
};

// Answers every method with "for <target>", keeps connections alive, and misbehaves as its
// path says: /second writes a second whole answer after the first, /extra more body than
// its Content-Length, /nocontent a 204 and /notmodified a 304 that carry a body anyway; and
// HEAD is answered as GET is, body included (a common mistake of small services).
constexpr const char* kStrayService = R"PY(
import http.server, socketserver, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Each write goes out as it is made, so the stray bytes follow the answer at once.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = ("for " + self.path).encode()
        mode = self.path.split("?")[0].rsplit("/", 1)[-1]
        status = {"nocontent": 204, "notmodified": 304}.get(mode, 200)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        if mode == "extra":
            self.wfile.write(b"stray bytes after " + body)
        if mode == "second":
            stray = b"stray answer after " + body
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(stray), stray))

    do_GET = do_HEAD = do_OPTIONS = do_TRACE = do_PUT = do_DELETE = do_POST = answer

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, address):
        # A connection closed with stray bytes unread (or on their way) ends in a reset or
        # a broken pipe: that is the point.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, address)

server = Server(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Whatever the service writes beyond an answer, no visitor gets it: every request, of every
// method, right after a misbehaving answer, gets its own answer and nothing else.
TEST_F(LocalServiceTest, BytesWrittenForOneRequestNeverReachAnother) {
  std::string why;
  auto service = test::PythonService::start(kStrayService, why);
  if (!service) GTEST_SKIP() << why;
  start(service->address());

  const std::vector<std::string> methods = {"GET",   "HEAD",   "OPTIONS", "TRACE",
                                            "PUT",   "DELETE", "POST"};
  const std::vector<std::string> modes = {"second", "extra", "nocontent", "notmodified", "plain"};
  int n = 0;
  for (const auto& mode : modes) {
    for (const auto& method : methods) {
      for (const auto& next : methods) {
        // The misbehaving exchange, then the next visitor's on what it left behind.
        for (const auto& [m, path] : {std::pair{method, "/" + mode}, std::pair{next, std::string("/plain")}}) {
          const std::string id = fmt::format("r{}", ++n);
          const std::string url = fmt::format("/{}{}", id, path);
          const Message r = exchange(id, m, url);
          SCOPED_TRACE(fmt::format("{} {} after {} /{}", m, url, method, mode));
          EXPECT_EQ(r.Error, "");
          const bool bodiless = m == "HEAD" || path == "/nocontent" || path == "/notmodified";
          if (path == "/nocontent") {
            EXPECT_EQ(r.StatusCode, 204);
          } else if (path == "/notmodified") {
            EXPECT_EQ(r.StatusCode, 304);
          } else {
            EXPECT_EQ(r.StatusCode, 200);
          }
          EXPECT_EQ(r.Body, bodiless ? "" : "for " + url);
        }
      }
    }
  }
  EXPECT_EQ(service->errors(), "");
}

// The service gets the target the visitor sent and answers as it would without the tunnel:
// nginx's status and its view of the target ($request_uri) are the same both ways. A
// fragment is not cut off (a DELETE of "/dav/frag/#ment" must not become one of the folder),
// and an absolute-form target reaches it as its path and query.
TEST_F(LocalServiceTest, TargetsReachTheServiceAsTheyWouldDirectly) {
  test::TempDir root;
  std::filesystem::create_directories(root.path() + "/dav/frag");
  test::writeFile(root.path() + "/dav/frag/index.html", "folder\n");
  test::writeFile(root.path() + "/a.txt", "a\n");
  std::string why;
  auto nginx = test::NginxServer::start(root.path(), why);
  if (!nginx) GTEST_SKIP() << why;
  start(nginx->address());

  struct Case {
    std::string method, target;
  };
  const std::vector<Case> cases = {
      {"DELETE", "/dav/frag/#ment"},
      {"GET", "/dav/frag/#ment"},
      {"GET", "/a.txt#top"},
      {"GET", "/a.txt?x=1#f"},
      {"GET", "http://app.example.com/a.txt?q=1"},
      {"GET", "HTTP://app.example.com"},
      {"GET", "/dav/../a.txt"},
      {"GET", "/%61.txt"},
      {"GET", "//a.txt"},
      {"GET", "/a.txt;v=1"},
      {"GET", "/dav/frag/%23ment"},
  };
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                          nginx->port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.target);
    // Directly: the visitor's request line as it stands.
    std::string direct;
    boost::asio::co_spawn(
        io,
        test::exchangeRaw(at, fmt::format("{} {} HTTP/1.1\r\nHost: app.example.com\r\n"
                                          "Connection: close\r\n\r\n",
                                          c.method, c.target)),
        [&](std::exception_ptr, std::string got) { direct = std::move(got); });
    io.restart();
    io.run();
    ASSERT_TRUE(direct.starts_with("HTTP/1.1 ")) << direct;
    const int directStatus = std::stoi(direct.substr(9, 3));
    const std::string directLog = nginx->accessLog();

    const Message r = exchange(fmt::format("t{}", i), c.method, c.target);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.StatusCode, directStatus);
    const std::string log = nginx->accessLog();
    ASSERT_GT(log.size(), directLog.size());
    const std::string directLine = test::nthLine(directLog, 2 * i);
    const std::string tunnelLine = test::nthLine(log, 2 * i + 1);
    EXPECT_EQ(tunnelLine, directLine) << "nginx's view of the request through the tunnel";
  }
}

}  // namespace
}  // namespace portwick::tunnel
