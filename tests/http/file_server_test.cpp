// The folder a file: tunnel serves: answers compared with nginx serving the same folder, and
// nothing outside the folder ever read.
#include "http/file_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>

#include "http/fields.hpp"
#include "support/raw_exchange.hpp"
#include "support/test_support.hpp"
#ifndef _WIN32
#include "support/real_services.hpp"
#endif

namespace portwick::http {
namespace {

namespace fs = std::filesystem;

// A site: an index, text, style, data, an image, a folder without an index, a dot file,
// links that stay inside and that lead out; and beside it a file that must never be read.
struct Site {
  // The body can use `root` because members are initialized before it runs, in the order they are
  // declared.
  Site() {
    fs::create_directories(root + "/sub");
    test::writeFile(root + "/index.html", "<!DOCTYPE html><title>home</title>\n");
    test::writeFile(root + "/a.txt", "0123456789abcdef\n");
    test::writeFile(root + "/style.css", "body { color: red }\n");
    test::writeFile(root + "/data.json", "{\"a\":1}\n");
    // The length is given because the literal holds NUL bytes: built from the pointer alone, the
    // string would end after the first 8 bytes instead of holding all 16.
    test::writeFile(root + "/img.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    test::writeFile(root + "/sub/b.txt", "b\n");
    test::writeFile(root + "/.secret", "dot file\n");
    test::writeFile(dir.path() + "/outside.txt", "OUTSIDE\n");
#ifndef _WIN32
    // Windows gets neither link, so there "/link-out" is just a name that does not exist, and the
    // 404 expected for it still holds.
    fs::create_symlink(dir.path() + "/outside.txt", root + "/link-out");
    // A relative link target is resolved from the link's own folder, so this one means
    // `root`/a.txt.
    fs::create_symlink("a.txt", root + "/link-in");
#endif
  }
  // `dir` must stay declared before `root`, whose initializer calls `dir.path()`.
  test::TempDir dir;
  std::string root = dir.path() + "/site";
};

// The common form that replies from the folder and from nginx are both brought into, so that they
// can be compared field by field. A field name that occurs twice keeps its last value.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> fields;  // names in lower case
  std::string body;
};

// Calls `serveFromFolder` directly, with no socket between. Only the four headers looked up below
// reach it, and their names must be spelled exactly so, since the map compares case. The views
// passed on point into `headers`, which outlives the call.
Answer fromFolder(const FileServerOptions& o, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {}) {
  auto get = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
  };
  auto r = serveFromFolder(o, FileRequest{method, target, get("If-None-Match"),
                                          get("If-Modified-Since"), get("Range"), get("If-Range")});
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // the caller gets an Answer with status 0, which matches no expected status.
  EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().text());
  Answer a;
  if (!r) return a;
  a.status = r->status;
  for (const auto& f : r->fields) {
    std::string name(r->name(f));
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values
    // other than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.fields[name] = std::string(r->value(f));
  }
  a.body = r->body;
  return a;
}

TEST(FileServerTest, NothingOutsideTheFolderIsEverServed) {
  Site site;
  const FileServerOptions o{.root = site.root};
  // Escapes for the dot (%2e), slash (%2f) and backslash (%5c) stand beside plain "..", an encoded
  // NUL, a link, dot files, a file name with a slash after it and a malformed escape. All must
  // give the same 404 as a name that does not exist.
  for (const char* target :
       {"/../outside.txt", "/%2e%2e/outside.txt", "/%2e%2e%2foutside.txt", "/..%2foutside.txt",
        "/sub/../../outside.txt", "/sub/%2E%2E/%2e%2e/outside.txt", "/%5c..%5coutside.txt",
        "/a.txt%00", "/link-out", "/.secret", "/sub/../.secret", "/%2esecret", "//../outside.txt",
        "/sub/..", "/nothing-here", "/a.txt/", "/index.html/", "/%zz"}) {
    for (const char* method : {"GET", "HEAD"}) {
      const Answer a = fromFolder(o, method, target);
      EXPECT_EQ(a.status, 404) << method << " " << target;
      // Checked apart from the status, since a 404 could still carry a file's text in its body.
      EXPECT_EQ(a.body.find("OUTSIDE"), std::string::npos) << target;
      EXPECT_EQ(a.body.find("dot file"), std::string::npos) << target;
    }
  }
  // The counterpart to the 404s above: with `dotfiles` on, the same file is served, so it was the
  // option that hid it. The option does not loosen the rule for links.
  const FileServerOptions dots{.root = site.root, .dotfiles = true};
  EXPECT_EQ(fromFolder(dots, "GET", "/.secret").body, "dot file\n");
  EXPECT_EQ(fromFolder(dots, "GET", "/link-out").status, 404) << "a link that leaves the folder";
#ifndef _WIN32
  // Links as such are followed; what decides is where they lead.
  EXPECT_EQ(fromFolder(o, "GET", "/link-in").body, "0123456789abcdef\n");
#endif
  EXPECT_EQ(fromFolder(o, "POST", "/a.txt").status, 405);
  EXPECT_EQ(fromFolder(o, "DELETE", "/a.txt").fields["allow"], "GET, HEAD");
}

TEST(FileServerTest, FoldersAreListedOnlyWhenAsked) {
  Site site;
  const Answer hidden = fromFolder({.root = site.root}, "GET", "/sub/");
  EXPECT_EQ(hidden.status, 403);
  // Not const, because `operator[]` on the map may insert: a missing field then reads as an empty
  // string and fails the comparison.
  Answer listed = fromFolder({.root = site.root, .listing = true}, "GET", "/sub/");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("<a href=\"b.txt\">b.txt</a>"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.fields["content-type"], "text/html; charset=utf-8");
  // This path would end at the site's own root, inside the folder, and is refused all the same.
  const Answer root = fromFolder({.root = site.root, .listing = true}, "GET", "/sub/../");
  EXPECT_EQ(root.status, 404) << "a \"..\" segment is never followed";
  // The slash goes before the query, not at the end of the target. Without it, a browser would
  // resolve the listing's relative "b.txt" against "/" instead of "/sub/".
  Answer moved = fromFolder({.root = site.root}, "GET", "/sub?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.fields["location"], "/sub/?x=1");
}

TEST(FileServerTest, LargerThanARepliesBoundIsAFailure) {
  Site site;
  // a.txt is 17 bytes, over the bound of 8. The outcome is an error and not a reply with a status,
  // so `fromFolder`, which expects a reply, is not used.
  auto r = serveFromFolder({.root = site.root, .maxBody = 8}, FileRequest{"GET", "/a.txt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "\"a.txt\" is larger than the 8 bytes a reply may carry");
  // Both ends of a range are included, so 0-7 is 8 bytes, exactly the bound: the part is what is
  // measured, not the file.
  auto part = serveFromFolder({.root = site.root, .maxBody = 8},
                              FileRequest{.method = "GET", .target = "/a.txt", .range = "bytes=0-7"});
  ASSERT_TRUE(part) << "a range within the bound is served";
  EXPECT_EQ(part->body, "01234567");
}

TEST(FileServerTest, HTTPDatesBothWays) {
  using namespace std::chrono;
  const auto t = sys_days{1994y / 11 / 6} + 8h + 49min + 37s;
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  // The older form with a full day name and a two-digit year is not accepted.
  EXPECT_FALSE(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"));
  // Each number is in its usual range but the day does not exist; it must be refused and not
  // rolled over to 3 March.
  EXPECT_FALSE(parseHTTPDate("Sun, 31 Feb 1994 08:49:37 GMT"));
  // The extension is matched whatever its case.
  EXPECT_EQ(mediaTypeFor("PAGE.HTML"), "text/html");
  EXPECT_EQ(mediaTypeFor("noext"), "application/octet-stream");
}

#ifndef _WIN32
// The same requests to nginx serving the same folder and to the folder's own answers: the
// same status, type, length, validators and body.
TEST(FileServerTest, AnswersAsNginxDoes) {
  Site site;
  std::string why;
  auto nginx = test::NginxServer::start(site.root, why);
  if (!nginx) GTEST_SKIP() << why;
  boost::asio::io_context io;
  // Sends one request over a real connection and splits the raw reply into an Answer. "Connection:
  // close" makes nginx end the connection after its reply, and everything after the blank line is
  // taken as the body, as it stands.
  auto fromNginx = [&](const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers) {
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n",
                                      method, target);
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    std::string raw;
    boost::asio::co_spawn(
        io,
        test::exchangeRaw({boost::asio::ip::make_address("127.0.0.1"), nginx->port()},
                          request + "\r\n"),
        [&](std::exception_ptr, std::string got) { raw = std::move(got); });
    // An io_context that has run out of work stays stopped, so without `restart` the second call's
    // `run` would return at once and leave `raw` empty.
    io.restart();
    io.run();
    Answer a;
    const auto headEnd = raw.find("\r\n\r\n");
    EXPECT_NE(headEnd, std::string::npos) << raw;
    // In "HTTP/1.1 200 OK" the version and a space fill positions 0 to 8, so the status is the
    // three characters from 9.
    a.status = std::stoi(raw.substr(9, 3));
    // Starts after the status line. The last field's line ends at `headEnd`, which puts `at` two
    // past it and ends the loop; a head with no fields never enters it.
    for (std::size_t at = raw.find("\r\n") + 2; at < headEnd;) {
      const auto end = raw.find("\r\n", at);
      const std::string line = raw.substr(at, end - at);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.fields[name] = std::string(trimSpace(line.substr(colon + 1)));
      at = end + 2;
    }
    a.body = raw.substr(headEnd + 4);
    return a;
  };
  // The validators come from nginx and are sent to both sides, so the conditional cases agree only
  // if the folder's answers compute the same ones.
  const std::string etag = fromNginx("HEAD", "/a.txt", {}).fields["etag"];
  const std::string lastModified = fromNginx("HEAD", "/a.txt", {}).fields["last-modified"];
  ASSERT_FALSE(etag.empty());
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
    bool compareFields = true;  // else the status alone (the texts of errors differ)
  };
  // For the 17 bytes of a.txt, "0-3" is "0123", "10-" the last 7 bytes, "-4" is "def" and the
  // newline, "3-1000" is cut at the end to 14 bytes, and "100-" starts past the end.
  const std::vector<Case> cases = {
      {"GET", "/", {}},
      {"GET", "/a.txt", {}},
      {"HEAD", "/a.txt", {}},
      {"GET", "/style.css", {}},
      {"GET", "/data.json", {}},
      {"GET", "/img.png", {}},
      {"GET", "/sub/b.txt?v=2", {}},
      {"GET", "/a.txt", {{"Range", "bytes=0-3"}}},
      {"GET", "/a.txt", {{"Range", "bytes=10-"}}},
      {"GET", "/a.txt", {{"Range", "bytes=-4"}}},
      {"GET", "/a.txt", {{"Range", "bytes=3-1000"}}},
      {"GET", "/a.txt", {{"Range", "bytes=100-"}}, false},
      {"GET", "/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", etag}}},
      {"GET", "/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}},
      {"GET", "/a.txt", {{"If-None-Match", etag}}},
      {"GET", "/a.txt", {{"If-None-Match", "\"other\", " + etag}}},
      {"GET", "/a.txt", {{"If-None-Match", "\"other\""}}},
      {"GET", "/a.txt", {{"If-Modified-Since", lastModified}}},
      {"GET", "/a.txt", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}},
      {"GET", "/missing.txt", {}, false},
      {"HEAD", "/missing.txt", {}, false},
      {"GET", "/sub", {}, false},
      {"GET", "/sub/", {}, false},
      {"GET", "/link-in", {}},
  };
  const FileServerOptions o{.root = site.root};
  for (const auto& c : cases) {
    // The map is sorted, so a case with both headers is traced as "If-Range", not "Range".
    SCOPED_TRACE(c.method + " " + c.target + (c.headers.empty() ? "" : " " + c.headers.begin()->first));
    const Answer want = fromNginx(c.method, c.target, c.headers);
    const Answer got = fromFolder(o, c.method, c.target, c.headers);
    EXPECT_EQ(got.status, want.status);
    if (!c.compareFields) continue;
    for (const char* field : {"content-type", "content-length", "etag", "last-modified",
                              "content-range", "accept-ranges"}) {
      // Presence must agree both ways: a field that nginx leaves out must be absent here too.
      const bool has = want.fields.contains(field);
      EXPECT_EQ(got.fields.contains(field), has) << field;
      if (has && got.fields.contains(field)) EXPECT_EQ(got.fields.at(field), want.fields.at(field)) << field;
    }
    // For HEAD this also checks that no body is given, while content-length above must still
    // match.
    EXPECT_EQ(got.body, want.body);
  }
}
#endif

}  // namespace
}  // namespace portwick::http
