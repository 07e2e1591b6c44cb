#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace portwick::cli {
namespace {

// Parses `args` with a small flag set and captures what the parser printed.
struct Parsed {
  Result<void> result;
  std::string printed;
  std::string text;
  bool flag = false;
  std::vector<std::string> rest;
};

// Declares one text flag and one switch, so every case starts from the defaults "dflt" and false
// and no value leaks from one case into the next.
Parsed parse(std::vector<std::string> args) {
  FlagSet set("demo");
  std::string* text = set.text("name", "dflt", "a text");
  bool* flag = set.boolean("gui", false, "a switch");
  std::FILE* out = std::tmpfile();
  Parsed p{set.parse(args, out), "", "", false, {}};
  // A stream that was just written must be repositioned before it is read; this also goes back to
  // the start of what the parser printed.
  std::rewind(out);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) p.printed.append(buf, n);
  std::fclose(out);
  // The pointers were handed out before parsing, so they are read only now, and their values are
  // copied because the set ends with this function.
  p.text = *text;
  p.flag = *flag;
  p.rest = set.rest();
  return p;
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool flag;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first word that is not a flag. A lone "-" counts as such a word and stays
  // in the rest, while "--" ends the flags and is dropped. A switch takes a value only after "=",
  // so the word after "--gui" is left over and also ends parsing.
  const Case cases[] = {
      {{}, "dflt", false, {}},
      {{"-name", "x"}, "x", false, {}},
      {{"--name", "x"}, "x", false, {}},
      {{"--name=x=y"}, "x=y", false, {}},
      {{"-name="}, "", false, {}},                      // an empty value still wins
      {{"--name", "-gui"}, "-gui", false, {}},          // the next argument, whatever it is
      {{"--name", "a", "-name", "b"}, "b", false, {}},  // the last value wins
      {{"--gui"}, "dflt", true, {}},
      {{"-gui=false", "--gui=T"}, "dflt", true, {}},
      {{"--gui", "false"}, "dflt", true, {"false"}},  // a separate word is not its value
      {{"word", "--name", "x"}, "dflt", false, {"word", "--name", "x"}},
      {{"-", "--gui"}, "dflt", false, {"-", "--gui"}},
      {{"--", "--gui"}, "dflt", false, {"--gui"}},
      {{"--gui", "--", "--name", "x"}, "dflt", true, {"--name", "x"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.result) << c.args.size() << ": " << p.result.error().text();
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.flag, c.flag);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.printed, "");
  }
}

TEST(FlagsTest, MistakesPrintTheMessageThenTheListing) {
  // The flags are listed by name, so gui comes before name although the helper declares name
  // first. A switch shows no type, and its default is left out when it is false.
  const std::string listing =
      "Usage of demo:\n"
      "  -gui\n"
      "    \ta switch\n"
      "  -name string\n"
      "    \ta text (default \"dflt\")\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name a flag with one dash however many were typed: "--nope=1" is reported as -nope.
  // Bad syntax is quoted as it was typed instead.
  const Case cases[] = {
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--gui=yes"}, "invalid boolean value \"yes\" for -gui: parse error"},
      {{"--gui="}, "invalid boolean value \"\" for -gui: parse error"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_FALSE(p.result) << c.message;
    EXPECT_EQ(p.result.error().text(), c.message);
    EXPECT_EQ(p.printed, c.message + "\n" + listing);
  }
  // None of these names is declared in the set, yet they count as a help request rather than as
  // unknown flags. The result is still an error, so a caller has to tell it apart from a mistake.
  for (const std::string help : {"-h", "-help", "--h", "--help", "--help=1"}) {
    Parsed p = parse({help});
    ASSERT_FALSE(p.result);
    EXPECT_EQ(p.result.error().text(), "flag: help requested");
    EXPECT_EQ(p.printed, listing) << help;
  }
}

TEST(FlagsTest, ListingSortsQuotesAndHidesSecrets) {
  FlagSet set("tcp");
  // The last argument keeps the default out of the listing; the other text flag with a default,
  // a-flag, has it shown in quotes with escapes.
  set.text("token", "s3cret", "access token", true);
  set.text("b-flag", "", "no default shown");
  set.text("a-flag", "say \"hi\"\n", "quoted default");
  set.boolean("c-flag", true, "on by default");
  EXPECT_EQ(set.usage(),
            "Usage of tcp:\n"
            "  -a-flag string\n"
            "    \tquoted default (default \"say \\\"hi\\\"\\n\")\n"
            "  -b-flag string\n"
            "    \tno default shown\n"
            "  -c-flag\n"
            "    \ton by default (default true)\n"
            "  -token string\n"
            "    \taccess token\n");
}

TEST(FlagsTest, UnlistedFlagsParseButStayOutOfTheListing) {
  FlagSet set("login");
  bool gui = false, service = false;
  set.bind(gui, "gui", "a switch");
  set.bindUnlisted(service, "service");
  const std::string listing = "Usage of login:\n  -gui\n    \ta switch\n";
  EXPECT_EQ(set.usage(), listing);
  ASSERT_TRUE(set.parse({"--service", "--gui"}, nullptr));
  EXPECT_TRUE(service);
  EXPECT_TRUE(gui);
  // Without an output nothing is printed; the error is the same.
  auto refused = set.parse({"--nope"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "flag provided but not defined: -nope");
}

// A repeatable flag keeps every value in order; unlisted text flags stay out of the listing.
TEST(FlagsTest, RepeatableFlagsKeepEveryValue) {
  FlagSet set("http");
  bool gui = false;
  std::vector<std::string> allow;
  std::string version;
  set.bind(gui, "gui", "a switch");
  set.bindUnlisted(allow, "allow");
  set.bindUnlisted(version, "proxy-protocol");
  EXPECT_EQ(set.usage(), "Usage of http:\n  -gui\n    \ta switch\n");
  ASSERT_TRUE(set.parse({"--allow", "10.0.0.0/8", "-allow=::1", "--proxy-protocol", "1",
                         "--proxy-protocol=2", "rest"},
                        nullptr));
  EXPECT_EQ(allow, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  EXPECT_EQ(version, "2") << "a flag that is not repeatable: the last wins";
  EXPECT_EQ(set.rest(), std::vector<std::string>{"rest"});
  auto missing = set.parse({"--allow"}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "flag needs an argument: -allow");
}

// A text flag left out of the listing takes its value as any other; one that may be given
// again and again keeps every value in order.
TEST(FlagsTest, UnlistedTextFlagsAndRepeatedOnes) {
  FlagSet set("http");
  std::string upstream;
  std::vector<std::string> added;
  set.bindUnlisted(upstream, "upstream");
  set.bindUnlisted(added, "request-header-add");
  EXPECT_EQ(set.usage(), "Usage of http:\n");
  ASSERT_TRUE(set.parse({"--upstream", "https://localhost:8443", "-request-header-add=A: 1",
                         "--request-header-add", "B: 2", "--upstream=unix:/run/a.sock"},
                        nullptr));
  EXPECT_EQ(upstream, "unix:/run/a.sock") << "the last of a repeated text flag";
  EXPECT_EQ(added, (std::vector<std::string>{"A: 1", "B: 2"}));
  auto missing = set.parse({"--request-header-add"}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "flag needs an argument: -request-header-add");
}

}  // namespace
}  // namespace portwick::cli
