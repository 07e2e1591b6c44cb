#include "http/upstream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portwick::http {
namespace {

// Every form a tunnel's local service takes, and how it is shown and named afterwards.
TEST(Upstream, EachFormReadsAsItsKindAndShowsAsWritten) {
  struct Case {
    std::string text;
    UpstreamKind kind;
    std::string address, shown, named;
  };
  const std::vector<Case> cases = {
      {"3000", UpstreamKind::HTTP, "127.0.0.1:3000", "127.0.0.1:3000",
       "\"http://127.0.0.1:3000/a\""},
      {"localhost:8080", UpstreamKind::HTTP, "localhost:8080", "localhost:8080",
       "\"http://localhost:8080/a\""},
      {"[::1]:8080", UpstreamKind::HTTP, "[::1]:8080", "[::1]:8080", "\"http://[::1]:8080/a\""},
      {"http://localhost:8080", UpstreamKind::HTTP, "localhost:8080", "localhost:8080",
       "\"http://localhost:8080/a\""},
      {"HTTP://localhost", UpstreamKind::HTTP, "localhost:80", "localhost:80",
       "\"http://localhost:80/a\""},
      {"https://localhost:8443/", UpstreamKind::HTTPS, "localhost:8443", "https://localhost:8443",
       "\"https://localhost:8443/a\""},
      {"https://dev.example.com", UpstreamKind::HTTPS, "dev.example.com:443",
       "https://dev.example.com:443", "\"https://dev.example.com:443/a\""},
      {"https://[::1]", UpstreamKind::HTTPS, "[::1]:443", "https://[::1]:443",
       "\"https://[::1]:443/a\""},
      {"unix:/run/app.sock", UpstreamKind::Unix, "/run/app.sock", "unix:/run/app.sock",
       "\"/a\" on unix:/run/app.sock"},
      {"unix:app.sock", UpstreamKind::Unix, "app.sock", "unix:app.sock", "\"/a\" on unix:app.sock"},
      {"file:/srv/site", UpstreamKind::Folder, "/srv/site", "file:/srv/site",
       "\"/a\" on file:/srv/site"},
      {"file:///srv/site", UpstreamKind::Folder, "/srv/site", "file:/srv/site",
       "\"/a\" on file:/srv/site"},
      {"file:./site", UpstreamKind::Folder, "./site", "file:./site", "\"/a\" on file:./site"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUpstream(c.text, "127.0.0.1");
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->kind, c.kind);
    EXPECT_EQ(u->address, c.address);
    EXPECT_EQ(u->text(), c.shown);
    EXPECT_EQ(u->named("/a"), c.named);
    const bool url = c.text.find("://") != std::string::npos || c.text.starts_with("unix:") ||
                     c.text.starts_with("file:");
    EXPECT_EQ(looksLikeUpstreamURL(c.text), url);
  }
  auto sock = parseUpstream("unix:/run/app.sock", "");
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->authority(), "localhost") << "a socket's requests name localhost";
  auto tls = parseUpstream("https://localhost:8443", "");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->authority(), "localhost:8443");
}

TEST(Upstream, WhatNamesNoServiceIsRefusedWithTheReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://host:21",
       "\"ftp://host:21\" is not a port, host:port, http://, https://, unix: or "
       "file: address"},
      {"https://localhost:8443/app",
       "\"localhost:8443/app\": a local service is named by its "
       "host and port alone, without a path, query or user"},
      {"https://user@localhost",
       "\"user@localhost\": a local service is named by its host and "
       "port alone, without a path, query or user"},
      {"https://:8443", "\":8443\" names no host"},
      {"https://localhost:0", "\"localhost:0\": port 0 is not in 1..65535"},
      {"http://localhost:99999", "\"localhost:99999\": port 99999 is not in 1..65535"},
      {"unix:", "\"unix:\" names no path"},
      {"file:", "\"file:\" names no path"},
      {"localhost",
       "\"localhost\" is not a port, host:port, http://, https://, unix: or file: "
       "address"},
      {"0", "\"0\" is not a port, host:port, http://, https://, unix: or file: address"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto u = parseUpstream(text, "127.0.0.1");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), why);
  }
}

}  // namespace
}  // namespace portwick::http
