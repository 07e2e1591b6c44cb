/*
 * Checks the layer over the operating system: starting a program without waiting for it, quoting
 * Windows command lines, creating and installing files, hashing and signatures, and replacing the
 * running process. A detached child cannot hand back a result, so the launch tests name a marker
 * file in PORTWICK_TEST_RECORD and awaitFile polls it for the arguments the child received. File
 * tests work inside a temporary directory of their own. Error texts are part of what is checked,
 * with separate expectations where Windows and POSIX word or order a failure differently.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <filesystem>
#include <thread>

#include "platform/browser.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace portwick::platform {
namespace {

using namespace std::chrono_literals;

// The text of `path` once something has written it (bounded wait).
std::string awaitFile(const std::string& path) {
  // Up to 1000 rounds of 10ms, about ten seconds. An empty file counts as not yet written, and if
  // nothing ever comes the caller gets an empty string to compare.
  for (int i = 0; i < 1000 && test::readFile(path).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return test::readFile(path);
}

TEST(BrowserTest, LauncherPerSystem) {
  using V = std::vector<std::string>;
  // The last argument selects Windows, where a configured browser is ignored. The URL stays one
  // argument, so its & reaches no shell.
  EXPECT_EQ(browserCommand("https://x/?a&b", nullptr, true),
            (V{"rundll32", "url.dll,FileProtocolHandler", "https://x/?a&b"}));
  EXPECT_EQ(browserCommand("u", "firefox", true),
            (V{"rundll32", "url.dll,FileProtocolHandler", "u"}));
  EXPECT_EQ(browserCommand("u", nullptr, false), (V{"xdg-open", "u"}));
  // An empty browser setting counts as none.
  EXPECT_EQ(browserCommand("u", "", false), (V{"xdg-open", "u"}));
  EXPECT_EQ(browserCommand("u", "firefox", false), (V{"firefox", "u"}));
}

TEST(CommandLineTest, ArgumentsSurviveTheWindowsCommandLine) {
  // Backslashes are doubled only in front of a quote. The path "C:\My Tools\" needs quotes for its
  // space, so its last backslash is doubled to keep it from escaping the closing one; two
  // backslashes before a quote become five, two pairs and one for the quote itself. A quote alone
  // does not cause the argument to be wrapped.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "a\\\"b"},
      {"C:\\Tools\\portwick.exe", "C:\\Tools\\portwick.exe"},
      {"C:\\My Tools\\", "\"C:\\My Tools\\\\\""},
      {"back\\\\\"quote", "back\\\\\\\\\\\"quote"},
      {"https://x/?a&b", "https://x/?a&b"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(windowsCommandLineArg(arg), want) << arg;
  // The empty argument keeps its place as a pair of quotes; dropped, it would shift the path into
  // its position.
  EXPECT_EQ(windowsCommandLine({"cmd", "/C", "start", "", "C:\\A B\\portwick-update-1.cmd"}),
            "cmd /C start \"\" \"C:\\A B\\portwick-update-1.cmd\"");
  EXPECT_EQ(windowsCommandLine({"rundll32", "url.dll,FileProtocolHandler", "https://x/?a&b"}),
            "rundll32 url.dll,FileProtocolHandler https://x/?a&b");
}

TEST(BrowserTest, StartsWithoutWaitingAndReportsWhatCannotStart) {
  test::TempDir dir;
  const std::string marker = dir.path() + "/opened";
  // Has to be set before the start, because the child takes over the environment as it is at that
  // moment.
  test::ScopedEnv record("PORTWICK_TEST_RECORD", marker.c_str());
  // The launcher runs on its own; a started one counts as success whatever it then does
  // (this one ends with status 3).
  ASSERT_TRUE(startDetached({test::binaryPath("record_args"), "url", "two words", ""}));
  // One line per argument, so the empty last argument leaves an empty line.
  EXPECT_EQ(awaitFile(marker), "url\ntwo words\n\n");

  // A bare name is looked up in PATH and fails there with "exec:". A name with a directory, as in
  // the next case, skips the search and fails at the start itself with "fork/exec".
  auto missing = startDetached({"portwick-no-such-browser", "u"});
  ASSERT_FALSE(missing);
#ifdef _WIN32
  EXPECT_EQ(missing.error().text(),
            "exec: \"portwick-no-such-browser\": executable file not found in %PATH%");
  auto missingPath = startDetached({"C:\\nonexistent\\browser.exe", "u"});
  ASSERT_FALSE(missingPath);
  EXPECT_TRUE(missingPath.error().text().starts_with("fork/exec C:\\nonexistent\\browser.exe: "))
      << missingPath.error().text();
#else
  EXPECT_EQ(missing.error().text(),
            "exec: \"portwick-no-such-browser\": executable file not found in $PATH");
  auto missingPath = startDetached({"/nonexistent/browser", "u"});
  ASSERT_FALSE(missingPath);
  EXPECT_EQ(missingPath.error().text(),
            "fork/exec /nonexistent/browser: No such file or directory");
#endif
}

// "portwick-update-" followed by a decimal number and `suffix`.
bool isUpdateName(std::string_view name, std::string_view suffix) {
  constexpr std::string_view kPrefix = "portwick-update-";
  if (!name.starts_with(kPrefix) || !name.ends_with(suffix)) return false;
  // For "portwick-update-12.cmd" and ".cmd" this leaves "12". The prefix ends in a hyphen, so it
  // cannot overlap that suffix and the length does not wrap below zero.
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size());
  // The bare prefix with no number is refused.
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The permission bits of `path`; Windows has none to check.
void expectMode(const std::string& path, unsigned mode) {
#ifdef _WIN32
  (void)path, (void)mode;
#else
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so none of those may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, mode) << path;
#endif
}

TEST(FilesTest, NewFilesGetFreshRandomNames) {
  test::TempDir dir;
  auto a = NewFile::createUnique(dir.path(), "portwick-update-");
  auto b = NewFile::createUnique(dir.path(), "portwick-update-", ".cmd");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  const std::string nameA = std::filesystem::path(a->path()).filename().string();
  const std::string nameB = std::filesystem::path(b->path()).filename().string();
  EXPECT_TRUE(isUpdateName(nameA, "")) << nameA;
  EXPECT_TRUE(isUpdateName(nameB, ".cmd")) << nameB;
  // A new file is readable and writable by its owner alone.
  expectMode(a->path(), 0600);
  ASSERT_TRUE(a->write("abc"));
  // A second, much larger write must follow the first without loss, as the comparison after the
  // close shows.
  ASSERT_TRUE(a->write(std::string(100000, 'x')));
  ASSERT_TRUE(a->close());
  ASSERT_TRUE(a->close()) << "a second close does nothing";
  EXPECT_EQ(test::readFile(a->path()), "abc" + std::string(100000, 'x'));

  auto missing = NewFile::createUnique(dir.path() + "/no/such/folder", "portwick-update-");
  ASSERT_FALSE(missing);
  // The error names the file that was tried, whose random part is unknown here; the check
  // therefore stops at the separator.
  EXPECT_TRUE(missing.error().text().starts_with("open " + dir.path() + "/no/such/folder" + kSeparator))
      << missing.error().text();

  ASSERT_TRUE(removeFile(a->path()));
  EXPECT_FALSE(std::filesystem::exists(a->path()));
  EXPECT_TRUE(removeFile(a->path())) << "an absent file is no error";
}

TEST(FilesTest, InstallingAnExecutableReplacesItInOneStep) {
  test::TempDir dir;
  const std::string target = dir.path() + "/portwick";
  const std::string replacement = dir.path() + "/portwick-update-1";
  test::writeFile(target, "old");
  test::writeFile(replacement, "new");
#ifndef _WIN32
  // Starting from 0600 proves that the 0755 checked below is set by installExecutable.
  chmod(replacement.c_str(), 0600);
#endif
  ASSERT_TRUE(installExecutable(replacement, target));
  EXPECT_EQ(test::readFile(target), "new");
  expectMode(target, 0755);
  // The replacement is moved, not copied, so nothing remains under its old name.
  EXPECT_FALSE(std::filesystem::exists(replacement));

  // The replacement is now gone, so this call must fail. On POSIX it stops at the chmod, before
  // the target is touched; on Windows the rename reports it.
  auto gone = installExecutable(replacement, target);
  ASSERT_FALSE(gone);
#ifdef _WIN32
  EXPECT_TRUE(gone.error().text().starts_with("rename " + target + ": ")) << gone.error().text();
#else
  EXPECT_EQ(gone.error().text(), "chmod " + replacement + ": No such file or directory");
#endif
  EXPECT_EQ(test::readFile(target), "new");
}

TEST(CryptoTest, Sha256Pieces) {
  Sha256 empty;
  EXPECT_EQ(hexLower(empty.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // An empty piece changes nothing: the digest is that of "abc" in one go.
  for (const char* piece : {"a", "", "bc"}) h.update(piece);
  EXPECT_EQ(hexLower(h.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end. 0xff checks that a negative char does not spill into extra digits.
  EXPECT_EQ(hexLower(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

TEST(CryptoTest, Ed25519Verification) {
  // A published test vector: the empty message under a known key.
  auto hex = [](std::string_view h) {
    std::string out;
    // Takes two digits a step, so "d75a" becomes the bytes 0xd7 and 0x5a.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    }
    return out;
  };
  const std::string key = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(verifyEd25519(key, sig, ""));
  auto otherMessage = verifyEd25519(key, sig, "x");
  ASSERT_FALSE(otherMessage);
  EXPECT_EQ(otherMessage.error().text(), "signature does not verify");
  // A single flipped bit must be enough to make the signature fail.
  sig[10] ^= 1;
  EXPECT_FALSE(verifyEd25519(key, sig, ""));
  // A key of 31 bytes, and below it a signature of 63, must give an error instead of being read
  // past their end.
  EXPECT_FALSE(verifyEd25519(key.substr(1), sig, ""));
  EXPECT_FALSE(verifyEd25519(key, sig.substr(1), ""));
}

TEST(ProcessTest, ExecutablePathAndFailedExec) {
  auto path = executablePath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute()) << *path;
#ifdef _WIN32
  EXPECT_TRUE(path->ends_with(".exe") && std::filesystem::is_regular_file(*path)) << *path;
#else
  // Compares the files themselves, not the spelling of their paths.
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe")) << *path;
#endif
  EXPECT_EQ(*executablePath(), *path);

  // A failed exec returns and leaves the process and its environment as they were.
  test::ScopedEnv unset("PORTWICK_AUTO_UPDATED", nullptr);
  // A successful exec never returns, so the function has only an Error to give back.
  const Error e =
      execWithEnv("/nonexistent/portwick", {"portwick", "version"}, "PORTWICK_AUTO_UPDATED", "1");
#ifdef _WIN32
  EXPECT_TRUE(e.text().starts_with("exec /nonexistent/portwick: ")) << e.text();
#else
  EXPECT_EQ(e.text(), "exec /nonexistent/portwick: No such file or directory");
#endif
  // The variable was unset before the call; a value left behind would be inherited by whatever
  // this process starts next.
  EXPECT_EQ(getenv("PORTWICK_AUTO_UPDATED"), nullptr);
}

#ifdef _WIN32
TEST(BrowserTest, WindowsFindsRundll32InThePath) {
  // A stand-in rundll32 first in PATH receives exactly the launcher's arguments.
  test::TempDir dir;
  std::filesystem::copy_file(test::binaryPath("record_args"), dir.path() + "/rundll32.exe");
  const std::string marker = dir.path() + "/opened";
  test::ScopedEnv record("PORTWICK_TEST_RECORD", marker.c_str());
  // PATH holds nothing but the temporary directory, so the system's own rundll32 cannot be found
  // through it.
  test::ScopedEnv path("PATH", test::nativePath(dir.path()).c_str());
  ASSERT_TRUE(OpenBrowser("https://x.example.com/dashboard?a=1&b=two words"));
  // The URL contains both a space and an & and still arrives as a single argument, on one line.
  EXPECT_EQ(awaitFile(marker),
            "url.dll,FileProtocolHandler\nhttps://x.example.com/dashboard?a=1&b=two words\n");
}
#endif

}  // namespace
}  // namespace portwick::platform
