/*
 * Checks where the settings file lives, how it is read and how it is written. Every fixture test
 * starts with the config variable pointing at its own temporary folder, so configPath,
 * LoadStoredConfig and SaveStoredConfig work there until a test overrides the variable again.
 * Loading merges the file over the given defaults and treats a missing file as empty, but reports
 * a malformed, oversized or irregular one. Saving replaces the file as a whole and creates the
 * folders it needs. Expected paths, modes and messages differ between Windows and other systems,
 * hence the conditional parts.
 */
#include "account/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>

#include "support/test_support.hpp"

namespace portwick::account {
namespace {

const StoredConfig kDefaults{"http://127.0.0.1:8080", "127.0.0.1:9000", ""};

#ifdef _WIN32
constexpr const char* kConfigVar = "AppData";
#else
constexpr const char* kConfigVar = "XDG_CONFIG_HOME";
#endif

class SettingsTest : public ::testing::Test {
 protected:
  // The path as the program forms it (with the system's separator).
  std::string file() const { return test::nativePath(dir.path() + "/portwick/config.json"); }

  test::TempDir dir;
  // Reads dir.path(), so dir must be declared before it.
  test::ScopedEnv configDir{kConfigVar, dir.path().c_str()};
};

#ifdef _WIN32
TEST_F(SettingsTest, PathFollowsAppData) {
  struct Case {
    const char* appData;  // nullptr: unset
    std::string want;     // the path, or the error
  };
  const std::string missing = "%AppData% is not defined";
  // Doubled and trailing separators collapse to single ones, and an empty variable counts the same
  // as an unset one.
  const Case cases[] = {
      {dir.path().c_str(), file()},
      {"C:\\Users\\u\\\\AppData\\Roaming\\",
       "C:\\Users\\u\\AppData\\Roaming\\portwick\\config.json"},
      // Read as UTF-16: a user name outside the ANSI code page survives.
      {"C:\\Users\\J\xc3\xbcrgen \xe6\x9d\x8e\\AppData\\Roaming",
       "C:\\Users\\J\xc3\xbcrgen \xe6\x9d\x8e\\AppData\\Roaming\\portwick\\config.json"},
      {"", missing},
      {nullptr, missing},
  };
  for (const auto& c : cases) {
    test::ScopedEnv appData("AppData", c.appData);
    auto path = configPath();
    EXPECT_EQ(path ? *path : path.error().text(), c.want) << (c.appData ? c.appData : "unset");
  }
  test::ScopedEnv empty("AppData", "");
  // Loading and saving both pass on the path error unchanged; a missing variable does not fall
  // back to the defaults.
  EXPECT_EQ(LoadStoredConfig(kDefaults).error().text(), missing);
  EXPECT_EQ(SaveStoredConfig({}).error().text(), missing);
}
#else
TEST_F(SettingsTest, PathFollowsTheConfigFolder) {
  EXPECT_EQ(*configPath(), file());
  // The guards in this test stay in force to its end, so each step builds on the ones before: the
  // last error needs XDG_CONFIG_HOME still empty when HOME is removed.
  test::ScopedEnv slash("XDG_CONFIG_HOME", (dir.path() + "//").c_str());
  EXPECT_EQ(*configPath(), file());
  test::ScopedEnv noXdg("XDG_CONFIG_HOME", "");
  test::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(*configPath(), "/home/someone/.config/portwick/config.json");
  test::ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(configPath().error().text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_EQ(LoadStoredConfig(kDefaults).error().text(),
            "neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_EQ(SaveStoredConfig({}).error().text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}
#endif

TEST_F(SettingsTest, LoadingFillsGapsFromTheDefaults) {
  const StoredConfig defaults{"http://127.0.0.1:8080", "127.0.0.1:9000", ""};
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    StoredConfig want;
  };
  const Case cases[] = {
      {std::nullopt, defaults},
      {"{}", defaults},
      {"null", defaults},
      {" \n{\"api_url\":\"\",\"token\":\"\"}\n", defaults},
      {R"({"token":"t"})", {"http://127.0.0.1:8080", "127.0.0.1:9000", "t"}},
      {R"({"API_URL":"https://a","Server_Addr":"s:1","extra":[1,{"x":2}],"token":null})",
       {"https://a", "s:1", ""}},
      {R"({"token":"a","token":"b"})", {"http://127.0.0.1:8080", "127.0.0.1:9000", "b"}},
      {R"({"api_url":"http://x/?a=1\u0026b=2"})", {"http://x/?a=1&b=2", "127.0.0.1:9000", ""}},
  };
  for (const auto& c : cases) {
    // Removes the folder too, so the case without a file also covers a missing folder, and no
    // content carries over from the case before.
    std::filesystem::remove_all(dir.path() + "/portwick");
    if (c.content) test::writeFile(file(), *c.content);
    auto got = LoadStoredConfig(kDefaults);
    ASSERT_TRUE(got) << c.content.value_or("<none>") << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.content.value_or("<none>");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/portwick/x"));
}

TEST_F(SettingsTest, InvalidFilesAreErrors) {
  struct Case {
    std::string content, error;
  };
  // An empty file is an error, unlike a missing one. A byte order mark is not skipped, and a
  // second value after the first is refused. A wrong type names the field when it lies inside the
  // object.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into the settings"},
      {"7", "json: cannot unmarshal number into the settings"},
      {R"({"token":5})", "json: cannot unmarshal number into settings field token of type string"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{\"token\":", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    test::writeFile(file(), c.content);
    auto got = LoadStoredConfig(kDefaults);
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().text(), c.error) << c.content;
    EXPECT_EQ(test::readFile(file()), c.content);  // left as it was
  }
}

// Something that exists but cannot be read must not pass for a missing file, or the caller would
// silently get the defaults.
TEST_F(SettingsTest, UnreadableFileNamesThePath) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  auto got = LoadStoredConfig(kDefaults);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read " + file() + ": Is a directory");
}

TEST_F(SettingsTest, OnlyASmallRegularFileIsRead) {
  std::filesystem::create_directories(dir.path() + "/portwick");
  struct Case {
    std::string name;
    // Returns void because ASSERT_EQ needs that; a failed assertion leaves only this function, not
    // the whole test.
    std::function<void()> make;
    std::string error;
  };
  // Opening a FIFO without a writer can block and /dev/zero never ends, so the file type has to be
  // settled before reading. In the last case 1048576 letters plus 12 characters of JSON around
  // them make 1048588 bytes, just over the limit.
  const Case cases[] = {
#ifndef _WIN32
      {"a FIFO that nobody writes", [&] { ASSERT_EQ(mkfifo(file().c_str(), 0600), 0); },
       "read " + file() + ": not a regular file"},
      {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", file()); },
       "read " + file() + ": not a regular file"},
#endif
      {"a file of more than 1 MiB",
       [&] { test::writeFile(file(), "{\"token\":\"" + std::string(1 << 20, 't') + "\"}"); },
       "read " + file() + ": file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // mkfifo and create_symlink fail if the path exists, so the previous case's entry goes first.
    // For a symlink this removes the link, not its target.
    std::filesystem::remove(file());
    c.make();
    auto got = LoadStoredConfig(kDefaults);  // returns at once, whatever the file is
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

TEST_F(SettingsTest, SaveWritesTheExactLayoutPrivately) {
  test::writeFile(file(), R"({"api_url":"old","extra":"gone"})");
  ASSERT_TRUE(SaveStoredConfig({"http://x/?a=1&b=<2>", "127.0.0.1:9000", "tok\"\n\xff"}));
  EXPECT_EQ(test::readFile(file()),
            "{\n"
            "  \"api_url\": \"http://x/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"server_addr\": \"127.0.0.1:9000\",\n"
            "  \"token\": \"tok\\\"\\n\\ufffd\"\n"
            "}\n");
#ifndef _WIN32  // on Windows the folder's access list, private to its user, applies
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // Only the owner may read or write, since the file holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto back = LoadStoredConfig(kDefaults);
  ASSERT_TRUE(back);
  // The token would not compare equal here, because its byte 0xff was replaced when saving.
  EXPECT_EQ(back->APIURL, "http://x/?a=1&b=<2>");
  // Nothing but the file is left in the folder.
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/portwick")) {
    (void)e;
    ++entries;
  }
  // A temporary file left behind by the save would make this 2.
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsTest, SaveCreatesFoldersAndEmptyToken) {
#ifndef _WIN32
  // The umask belongs to the whole process, so it is fixed for the mode check below and put back
  // at the end. With 077, for example, the folder could not come out as 0755.
  const mode_t oldMask = umask(022);
#endif
  // Neither a nor b exists yet, so saving has to create every level.
  test::ScopedEnv nested(kConfigVar, (dir.path() + "/a/b").c_str());
  ASSERT_TRUE(SaveStoredConfig({"u", "s", ""}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b/portwick"));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/a/b/portwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // under the usual umask 022
#endif
  // An empty token is still written as a key, not left out.
  EXPECT_NE(test::readFile(dir.path() + "/a/b/portwick/config.json").find("\"token\": \"\"\n"),
            std::string::npos);
#ifndef _WIN32
  umask(oldMask);
#endif
}

TEST_F(SettingsTest, SaveFailureIsReported) {
  test::writeFile(dir.path() + "/blocker", "x");
  // The config folder is now a regular file, so no folder can be made beneath it. The error names
  // the folder that was to be created, not the settings file.
  test::ScopedEnv blocked(kConfigVar, (dir.path() + "/blocker").c_str());
  auto saved = SaveStoredConfig({"u", "s", "t"});
  ASSERT_FALSE(saved);
#ifdef _WIN32
  // The system's text follows ("The system cannot find the path specified.").
  EXPECT_TRUE(saved.error().text().starts_with(
      "mkdir " + test::nativePath(dir.path() + "/blocker/portwick") + ": "))
      << saved.error().text();
#else
  EXPECT_EQ(saved.error().text(), "mkdir " + dir.path() + "/blocker/portwick: Not a directory");
#endif
}

}  // namespace
}  // namespace portwick::account
