// What an HTTP tunnel reaches, with portwick and portwick-devserver as built and the real
// curl as the visitor: a folder served gzipped to `curl --compressed`, what the terminal
// says of an unchecked certificate, and the flags' mistakes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/edge.hpp"
#include "support/real_services.hpp"
#include "support/test_support.hpp"

namespace portwick {
namespace {

using namespace std::chrono_literals;
using test::ClientHome;
using test::Edge;

// The tunnel's public address once its banner is there, or "".
std::string awaitAddress(test::Process& client) {
  const std::string marker = "Tunnel active:\n";
  client.waitOutput([&](const std::string& out, const std::string&) {
    const auto at = out.find(marker);
    return at != std::string::npos && out.find('\n', at + marker.size()) != std::string::npos;
  });
  return test::addressAfter(client.out(), marker);
}

// What curl got for `url` with `args`: its head and its body (as files, byte for byte).
struct Fetched {
  int status = -1;
  std::string head, body;
};
Fetched curl(const std::string& url, std::vector<std::string> args, const std::string& dir) {
  const std::string program = test::findProgram({"/usr/bin/curl", "curl"});
  std::vector<std::string> argv = {program, "-sS",         "--max-time", "20",
                                   "-D",    dir + "/head", "-o",         dir + "/body"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  test::Process p(argv, {{"PATH", "/usr/bin:/bin"}});
  Fetched out;
  out.status = p.wait(30s);
  if (std::filesystem::exists(dir + "/head")) out.head = test::readFile(dir + "/head");
  if (std::filesystem::exists(dir + "/body")) out.body = test::readFile(dir + "/body");
  return out;
}

// A folder's text pages go gzipped to a visitor that asks for it, and curl --compressed
// ends with exactly the files; a visitor that does not ask gets them as they are.
TEST(ReachEndToEnd, AFolderReachesCurlCompressedAsItIs) {
  if (test::findProgram({"/usr/bin/curl", "curl"}).empty()) GTEST_SKIP() << "curl is missing";
  test::TempDir site;
  std::string page = "<!doctype html>\n<title>site</title>\n";
  for (int i = 0; i < 400; ++i) page += fmt::format("<p class=\"row\">row {} of the page</p>\n", i);
  test::writeFile(site.path() + "/index.html", page);
  test::writeFile(site.path() + "/app.js", std::string(3000, ';') + "\nconsole.log('hi');\n");
  Edge edge;
  ClientHome home;
  auto client = home.start({"http", "3000", "--upstream", "file:" + site.path(), "--compress",
                            "--server", edge.controlAddr(), "--token", "dev"});
  const std::string url = awaitAddress(*client);
  ASSERT_FALSE(url.empty()) << client->out() << client->err() << edge.log();
  EXPECT_NE(client->out().find(" -> file:" + site.path() + "\n"), std::string::npos)
      << client->out();

  test::TempDir got;
  const Fetched packed = curl(url + "/", {"--compressed"}, got.path());
  ASSERT_EQ(packed.status, 0) << packed.head;
  EXPECT_NE(packed.head.find("HTTP/1.1 200"), std::string::npos) << packed.head;
  EXPECT_NE(packed.head.find("Content-Encoding: gzip"), std::string::npos) << packed.head;
  EXPECT_EQ(packed.body, page);
  const Fetched script = curl(url + "/app.js", {"--compressed"}, got.path());
  EXPECT_EQ(script.body, test::readFile(site.path() + "/app.js"));
  const Fetched plain = curl(url + "/", {}, got.path());
  EXPECT_EQ(plain.head.find("Content-Encoding"), std::string::npos) << plain.head;
  EXPECT_EQ(plain.body, page);
}

// An https:// service whose certificate is not checked: said once, when the tunnel starts.
TEST(ReachEndToEnd, AnUncheckedCertificateIsSaidOnceOnTheTerminal) {
  Edge edge;
  ClientHome home;
  auto client =
      home.start({"http", "3000", "--upstream", "https://localhost:1", "--upstream-insecure",
                  "--server", edge.controlAddr(), "--token", "dev"});
  ASSERT_FALSE(awaitAddress(*client).empty()) << client->out() << client->err();
  EXPECT_NE(client->out().find(" -> https://localhost:1\n"), std::string::npos) << client->out();
  EXPECT_EQ(
      client->err(),
      "portwick: the certificate of https://localhost:1 is not checked (upstream-insecure)\n");
}

// Mistakes in the flags of what a tunnel reaches end the command before anything connects;
// the other kinds of tunnel do not have them.
TEST(ReachEndToEnd, MistakesInTheFlagsAreRefusedAtOnce) {
  ClientHome home;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"http", "3000", "--upstream", "ftp://x:21"},
       "portwick: --upstream: \"ftp://x:21\" is not a port, host:port, http://, https://, unix: "
       "or file: address\n"},
      {{"http", "3000", "--request-header-add", "X-From tunnel"},
       "portwick: --request-header-add \"X-From tunnel\": give \"Name: value\"\n"},
      {{"http", "3000", "--response-header-remove", "Bad Name"},
       "portwick: --response-header-remove \"Bad Name\": not a header field name\n"},
      {{"http", "3000", "--host-header", "a\r\nX-Evil: 1"},
       "portwick: --host-header \"a\\r\\nX-Evil: 1\": cannot stand in a Host field\n"},
  };
  for (const auto& [args, err] : cases) {
    auto withToken = args;
    withToken.insert(withToken.end(), {"--token", "dev", "--server", "127.0.0.1:1"});
    auto p = home.start(withToken);
    EXPECT_EQ(p->wait(10s), 1) << args[3];
    EXPECT_EQ(p->err(), err);
  }
  auto tcp = home.start({"tcp", "3000", "--upstream", "unix:/run/a.sock"});
  EXPECT_EQ(tcp->wait(10s), 1);
  EXPECT_TRUE(tcp->err().starts_with("flag provided but not defined: -upstream\nUsage of tcp:\n"))
      << tcp->err();
}

}  // namespace
}  // namespace portwick
