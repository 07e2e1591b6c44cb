/*
 * Pins down the exact text and files behind replacing a running executable on Windows. The first
 * tests compare quoting, the batch script and the command that starts it with literal strings, so
 * they run on every platform. The last test calls scheduleWindowsSwap against a temporary
 * directory and checks the script file it leaves there. On Windows it also checks how cmd was
 * started, and elsewhere it expects an error after the script has been written.
 */
#include "update/windows_swap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace portwick::update {
namespace {

// "portwick-update-" followed by a decimal number and `suffix`.
bool isUpdateName(std::string_view name, std::string_view suffix) {
  constexpr std::string_view kPrefix = "portwick-update-";
  if (!name.starts_with(kPrefix) || !name.ends_with(suffix)) return false;
  // For "portwick-update-5.cmd" with suffix ".cmd" this keeps 21 - 16 - 4 = 1 character, the "5".
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size());
  // The empty check is needed because a search in an empty view also returns npos, which would let
  // a name without a number pass.
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

TEST(WindowsSwapTest, QuotingDoublesEveryBackslashAndEscapesQuotes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"http", R"("http")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\Tools\portwick.exe)", R"("C:\\Tools\\portwick.exe")"},
      {R"(trailing\)", R"("trailing\\")"},
      {R"(\")", R"("\\\"")"},
      {"two words", R"("two words")"},
      {"caf\xc3\xa9 %PATH% & ^", "\"caf\xc3\xa9 %PATH% & ^\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.out) << c.in;
  EXPECT_EQ(quoteWindowsArgs({}), "");
  // Each argument brings its own leading space, so the result can follow the executable directly
  // and an empty list adds nothing.
  EXPECT_EQ(quoteWindowsArgs({"http", "3000"}), R"( "http" "3000")");
  EXPECT_EQ(quoteWindowsArgs({"", R"(a"b)"}), R"( "" "a\"b")");
}

TEST(WindowsSwapTest, ScriptLines) {
  const std::string script =
      windowsSwapScript(R"(C:\Tools\portwick.exe)", R"(C:\Tools\portwick-update-123)",
                        {R"(C:\Tools\portwick.exe)", "http", "3000"});
  // The ping only passes time, about two seconds for three echoes, before the move. The executable
  // is given both as the target and as the first argument but appears once in the start line. The
  // empty "" there is the window title, which start would otherwise take from the first quoted
  // string.
  EXPECT_EQ(script,
            "@echo off\r\n"
            "ping 127.0.0.1 -n 3 > nul\r\n"
            R"(move /Y "C:\\Tools\\portwick-update-123" "C:\\Tools\\portwick.exe")"
            "\r\n"
            R"(start "" "C:\\Tools\\portwick.exe" "http" "3000")"
            "\r\n"
            "del /f /q %~f0");

  // Without arguments line 4 ends right after the executable.
  const std::string bare =
      windowsSwapScript(R"(C:\p.exe)", R"(C:\portwick-update-1)", {R"(C:\p.exe)"});
  EXPECT_NE(bare.find("\r\nstart \"\" \"C:\\\\p.exe\"\r\n"), std::string::npos) << bare;
  // Five lines joined by four CRLF pairs; the last line, which deletes the script itself, has no
  // line end.
  EXPECT_EQ(std::count(bare.begin(), bare.end(), '\r'), 4);
  EXPECT_EQ(std::count(bare.begin(), bare.end(), '\n'), 4);
  EXPECT_TRUE(bare.ends_with("%~f0"));

  EXPECT_EQ(
      windowsSwapCommand(R"(C:\Tools\portwick-update-9.cmd)"),
      (std::vector<std::string>{"cmd", "/C", "start", "", R"(C:\Tools\portwick-update-9.cmd)"}));
}

TEST(WindowsSwapTest, ScriptFileIsWrittenBesideTheExecutableAndStarted) {
  test::TempDir dir;
  const std::string exe = test::nativePath(dir.path() + "/portwick.exe");
  const std::string replacement = test::nativePath(dir.path() + "/portwick-update-5");
  const std::vector<std::string> args{exe, "tcp", "25565"};
  auto scriptName = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    // Neither the executable nor the replacement is ever created, so the script must be the only
    // entry.
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : names[0];
  };
#ifdef _WIN32
  // A stand-in cmd first in PATH records how it was started.
  test::TempDir bin;
  std::filesystem::copy_file(test::binaryPath("record_args"), bin.path() + "/cmd.exe");
  const std::string marker = bin.path() + "/started";
  test::ScopedEnv record("PORTWICK_TEST_RECORD", marker.c_str());
  test::ScopedEnv path("PATH", test::nativePath(bin.path()).c_str());
  ASSERT_TRUE(scheduleWindowsSwap(exe, replacement, args));
  const std::string name = scriptName();
  const std::string script = test::nativePath(dir.path() + "/" + name);
  // The started process runs on its own, so poll for its record for up to 1000 x 10 ms, about ten
  // seconds.
  for (int i = 0; i < 1000 && test::readFile(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The blank line is the empty title argument between start and the script path.
  EXPECT_EQ(test::readFile(marker), "/C\nstart\n\n" + script + "\n");
#else
  auto ok = scheduleWindowsSwap(exe, replacement, args);
  // The script is complete; only starting it needs Windows.
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "the swap script needs cmd, which only Windows has");
  const std::string name = scriptName();
#endif
  EXPECT_TRUE(isUpdateName(name, ".cmd")) << name;
  EXPECT_EQ(test::readFile(dir.path() + "/" + name), windowsSwapScript(exe, replacement, args));
}

}  // namespace
}  // namespace portwick::update
