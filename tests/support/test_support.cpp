/*
 * Gives tests their temporary folders, environment changes, captured output and small file and
 * text helpers. The classes undo their effect in their destructors, so a test leaves neither files
 * nor variables behind. CapturedOutput builds on TempDir and readFile(): it writes to a file in
 * its own folder and reads that file back.
 */
#include "support/test_support.hpp"

namespace portwick::test {

// raw must hold at least n line feeds. For "a\nb\n" and n = 1, start becomes 2 and the next line
// feed is at 3, which gives "b"; a last line without a line feed runs to the end of raw.
std::string nthLine(const std::string& raw, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) start = raw.find('\n', start) + 1;
  return raw.substr(start, raw.find('\n', start) - start);
}

// n must be above zero, or the loop would not advance. "abcde" with n = 2 gives "ab", "cd", "e",
// and an empty s gives no pieces.
std::vector<std::string> chunks(std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += n) out.emplace_back(s.substr(i, n));
  return out;
}

}  // namespace portwick::test

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows_text.hpp"
#endif

namespace portwick::test {

TempDir::TempDir() {
  // create_directory reports whether it made the folder, so a name taken by anyone else
  // is passed over.
  static std::mt19937_64 random{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("portwick-test-" + std::to_string(random() % 1000000000));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      // The generic form has "/" as separator on every system, so tests can append "/name" to it.
      path_ = candidate.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken rights away from the folder; without them its entries could not be
  // removed. The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

namespace {

#ifdef _WIN32
// Both copies of the environment: the C runtime's (getenv) and the system's, which
// holds UTF-16 (GetEnvironmentVariableW). An empty value is kept as such in the
// system's copy; the C runtime cannot hold one and drops the variable.
void setEnv(const std::string& name, const char* value) {
  _putenv_s(name.c_str(), value != nullptr ? value : "");
  const std::wstring wide = platform::widen(name);
  if (value != nullptr) {
    SetEnvironmentVariableW(wide.c_str(), platform::widen(value).c_str());
  } else {
    SetEnvironmentVariableW(wide.c_str(), nullptr);
  }
}
#else
void setEnv(const std::string& name, const char* value) {
  if (value != nullptr) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied before the variable is set, since setting it may invalidate the
  // pointer from getenv. A variable that was not set leaves old_ empty, and the destructor then
  // unsets it again.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_ ? old_->c_str() : nullptr); }

// Binary mode keeps line ends as they are on Windows; a file that cannot be opened reads as an
// empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CapturedOutput::CapturedOutput() : path_(dir_.path() + "/output") {
  file_ = std::fopen(path_.c_str(), "wb");
  // Throwing here means the destructor does not run, so it never meets a null file_.
  if (file_ == nullptr) throw std::runtime_error("cannot open " + path_);
}

// The file is closed before dir_ is destroyed, because Windows does not remove a file that is
// still open in the usual way.
CapturedOutput::~CapturedOutput() { std::fclose(file_); }

std::string CapturedOutput::text() {
  std::fflush(file_);
  return readFile(path_);
}

bool underWine() {
#ifdef _WIN32
  // wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string nativePath(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace portwick::test
