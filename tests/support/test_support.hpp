#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portwick::test {

// Splits `s` into pieces of at most `n` bytes.
std::vector<std::string> chunks(std::string_view s, std::size_t n);

// The n-th line of `raw` (from 0), without its line feed: what a peer wrote as lines on a
// connection.
std::string nthLine(const std::string& raw, std::size_t n);

}  // namespace portwick::test

namespace portwick::test {

// A fresh temporary folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable (or unsets it for nullptr) for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A real stream that a test hands out as output and reads back whole: a file in a
// temporary folder, so that it works alike on every system.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::FILE* file() const { return file_; }
  // Everything written so far (flushes first).
  std::string text();

 private:
  TempDir dir_;
  std::string path_;
  std::FILE* file_;
};

// The file that swallows whatever is written to it.
#ifdef _WIN32
inline constexpr const char* kNullDevice = "NUL";
#else
inline constexpr const char* kNullDevice = "/dev/null";
#endif

// Whether this Windows program runs under wine, where every socket operation goes through
// the wine server: tests that push tens of thousands of messages take minutes there.
bool underWine();

std::string readFile(const std::string& path);
// `path` with the system's separator: on Windows every "/" becomes "\\".
std::string nativePath(std::string path);
void writeFile(const std::string& path, std::string_view bytes);

}  // namespace portwick::test
