// Credentials of an HTTP tunnel: plain passwords and the hashes that htpasswd and mkpasswd
// make, checked against Authorization values.
#include "tunnel/basic_auth.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/process.hpp"
#include "support/real_services.hpp"

namespace portwick::tunnel {
namespace {

std::string basicAuthorization(std::string_view userAndPassword) {
  std::string out = "Basic ";
  appendBase64(out, userAndPassword);
  return out;
}

TEST(BasicAuthTest, PlainPasswordsAndWhatIsRefused) {
  auto auth = BasicAuth::parse({"user:correct horse", "ops:s3cret:with:colons"});
  ASSERT_TRUE(auth) << auth.error().text();
  EXPECT_TRUE(auth->hasPlainPasswords());
  EXPECT_FALSE(auth->hasHashes());
  const std::pair<std::string, bool> cases[] = {
      {basicAuthorization("user:correct horse"), true},
      {basicAuthorization("ops:s3cret:with:colons"), true},
      {"basic " + basicAuthorization("user:correct horse").substr(6), true},
      {basicAuthorization("user:correct horsE"), false},
      {basicAuthorization("User:correct horse"), false},
      {basicAuthorization("ops:correct horse"), false},
      {basicAuthorization("user:"), false},
      {basicAuthorization(":"), false},
      {basicAuthorization("nocolon"), false},
      {"Bearer abc", false},
      {"Basic !!!", false},
      {"", false},
  };
  for (const auto& [value, accepted] : cases) EXPECT_EQ(auth->accepts(value), accepted) << value;

  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"user:short"}, "basic-auth entry 1 (user \"user\"): the password is shorter than 8 characters"},
      {{"user:longenough", "nocolon"}, "basic-auth entry 2: not user:password"},
      {{":longenough"}, "basic-auth entry 1: the user name is empty"},
      {{"u:$2b$bad"}, "basic-auth entry 1 (user \"u\"): the password hash is of a kind this system cannot check"},
  };
  for (const auto& [entries, error] : refused) {
    auto r = BasicAuth::parse(entries);
    ASSERT_FALSE(r) << entries.back();
    EXPECT_EQ(r.error().text(), error);
    EXPECT_EQ(r.error().text().find("short\""), std::string::npos) << "never the password";
  }
}

#ifndef _WIN32
// The hashes of Debian's htpasswd -B (bcrypt) and mkpasswd (yescrypt, SHA-512).
TEST(BasicAuthTest, HashesAsHtpasswdAndMkpasswdMakeThem) {
  const std::string htpasswd = test::findProgram({"/usr/bin/htpasswd"});
  const std::string mkpasswd = test::findProgram({"/usr/bin/mkpasswd"});
  if (htpasswd.empty() || mkpasswd.empty()) {
    GTEST_SKIP() << "htpasswd (apache2-utils) or mkpasswd (whois) is not installed";
  }
  auto run = [](std::vector<std::string> argv) {
    test::Process p(std::move(argv), {});
    EXPECT_EQ(p.wait(), 0) << p.err();
    std::string out = p.out();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  const std::string bcrypt = run({htpasswd, "-nbB", "web", "pass word 1"});
  ASSERT_TRUE(bcrypt.starts_with("web:$2y$")) << bcrypt;
  const std::string yescrypt = run({mkpasswd, "-m", "yescrypt", "pass word 2"});
  ASSERT_TRUE(yescrypt.starts_with("$y$")) << yescrypt;
  const std::string sha512 = run({mkpasswd, "-m", "sha-512", "pass word 3"});
  ASSERT_TRUE(sha512.starts_with("$6$")) << sha512;

  auto auth = BasicAuth::parse({bcrypt, "ops:" + yescrypt, "ci:" + sha512, "plain:plainpassword"});
  ASSERT_TRUE(auth) << auth.error().text();
  EXPECT_TRUE(auth->hasHashes());
  const std::pair<std::string, bool> cases[] = {
      {"web:pass word 1", true},   {"ops:pass word 2", true},  {"ci:pass word 3", true},
      {"plain:plainpassword", true}, {"web:pass word 2", false}, {"ops:pass word 1", false},
      {"ci:" + sha512.substr(0, 20), false}, {"nobody:pass word 1", false},
  };
  for (const auto& [credentials, accepted] : cases) {
    EXPECT_EQ(auth->accepts(basicAuthorization(credentials)), accepted) << credentials;
  }
  EXPECT_FALSE(auth->accepts(basicAuthorization("web:" + bcrypt.substr(4)))) << "the hash is no password";
}
#endif

}  // namespace
}  // namespace portwick::tunnel
