#include <fmt/format.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>

#include "platform/files.hpp"
#include "platform/windows_text.hpp"

namespace portwick::platform {

namespace {

Failure sysError(std::string_view op, const std::string& path, DWORD err) {
  return fail(fmt::format("{} {}: {}", op, path, systemErrorText(err)));
}

// Closes a handle on every way out.
struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool isSeparator(char c) { return c == '\\' || c == '/'; }

Failure crtError(std::string_view op, const std::string& path, int err) {
  return fail(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

Result<std::optional<std::string>> readFileIfExists(const std::string& path, std::size_t maxBytes) {
  const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return sysError("open", path, err);
  }
  HandleCloser closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return sysError("read", path, GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(fmt::format("read {}: Is a directory", path));
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    return fail(fmt::format("read {}: not a regular file", path));
  }
  auto tooLarge = [&] {
    return fail(fmt::format("read {}: file is larger than {} bytes", path, maxBytes));
  };
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return tooLarge();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return sysError("read", path, GetLastError());
    if (n == 0) break;
    bytes.append(buf, n);
    if (bytes.size() > maxBytes) return tooLarge();  // it grew while we read
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<void> makeFolders(const std::string& dir) {
  // Each folder on the way, the whole path last. A step on the way may fail harmlessly (a
  // drive root, a parent that exists but may not be listed); a real obstacle makes the
  // last step fail too, and that failure is the one reported.
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i < dir.size() && !isSeparator(dir[i])) continue;
    const std::string partial = dir.substr(0, i);
    if (partial.empty() || partial.back() == ':' || isSeparator(partial.back())) continue;
    if (!CreateDirectoryW(widen(partial).c_str(), nullptr)) {
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && i == dir.size()) return sysError("mkdir", partial, err);
    }
  }
  const DWORD attrs = GetFileAttributesW(widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("stat", dir, GetLastError());
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(fmt::format("mkdir {}: not a directory", dir));
  }
  return {};
}

Result<void> replaceFileAtomically(const std::string& path, std::string_view bytes) {
  std::string dir = path;
  while (!dir.empty() && !isSeparator(dir.back())) dir.pop_back();
  std::string name = path.substr(dir.size());
  // A name that does not exist yet: CREATE_NEW refuses one that does, and the counter and
  // time make a clash with a leftover file unlikely to repeat.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    tmp = fmt::format("{}.{}.{}{}{}", dir, name, GetCurrentProcessId(), counter++,
                      static_cast<unsigned long long>(stamp) % 1000000);
    h = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return sysError("open", tmp, GetLastError());
    }
  }
  if (h == INVALID_HANDLE_VALUE) return sysError("open", tmp, ERROR_FILE_EXISTS);
  auto abandon = [&](Failure f) {
    DeleteFileW(widen(tmp).c_str());
    return f;
  };
  {
    HandleCloser closer{h};
    while (!bytes.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) {
        return abandon(sysError("write", tmp, GetLastError()));
      }
      bytes.remove_prefix(n);
    }
    if (!FlushFileBuffers(h)) return abandon(sysError("write", tmp, GetLastError()));
    closer.h = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return abandon(sysError("close", tmp, GetLastError()));
  }
  // Unlike rename(), this replaces an existing file.
  if (!MoveFileExW(widen(tmp).c_str(), widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return abandon(sysError("rename", path, GetLastError()));
  }
  return {};
}

// The C runtime's descriptors, as on POSIX systems; the file is opened in binary mode and
// not inherited by programs this process starts.
Result<NewFile> NewFile::createUnique(const std::string& dir, std::string_view prefix,
                                      std::string_view suffix) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::string folder = dir.empty() ? std::string(".") : dir;
  // The system's own separator: the path may end up on a command line (the swap script).
  if (!isSeparator(folder.back())) folder += '\\';
  std::string path;
  // A clash with an existing name is rare; give up only when something else is wrong.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = fmt::format("{}{}{}{}", folder, prefix, random(), suffix);
    int fd = -1;
    const errno_t err =
        _wsopen_s(&fd, widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (err == 0) return NewFile(fd, std::move(path));
    if (err != EEXIST) return crtError("open", path, err);
  }
  return crtError("open", path, EEXIST);
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) _close(fd_);
}

Result<void> NewFile::write(std::string_view bytes) {
  if (fd_ < 0) return crtError("write", path_, EBADF);
  while (!bytes.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int n = _write(fd_, bytes.data(), chunk);
    if (n < 0) return crtError("write", path_, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> NewFile::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  const bool synced = _commit(fd) == 0;
  const int syncErr = errno;
  if (_close(fd) != 0) return crtError("close", path_, errno);
  if (!synced) return crtError("sync", path_, syncErr);
  return {};
}

Result<std::FILE*> openForAppending(const std::string& path) {
  int fd = -1;
  const errno_t err = _wsopen_s(&fd, widen(path).c_str(),
                                _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0) return crtError("open", path, err);
  std::FILE* out = _fdopen(fd, "ab");
  if (out == nullptr) {
    const int fdErr = errno;
    _close(fd);
    return crtError("open", path, fdErr);
  }
  return out;
}

WriteOutcome writeToStream(std::FILE* out, std::string_view bytes) {
  WriteOutcome outcome;
  if (std::fflush(out) != 0) std::clearerr(out);
  const int fd = _fileno(out);
  while (outcome.written < bytes.size()) {
    const std::size_t left = bytes.size() - outcome.written;
    const unsigned step = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
    const int n = _write(fd, bytes.data() + outcome.written, step);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outcome.failed = true;
      break;
    }
    outcome.written += static_cast<std::size_t>(n);
  }
  return outcome;
}

Result<void> removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return sysError("remove", path, err);
    }
  }
  return {};
}

// Windows has no permission bits to set, and a running program's file cannot be replaced
// while it runs (the updater swaps it through a script after this process has ended); for
// any other file this is one replacing move.
Result<void> installExecutable(const std::string& replacement, const std::string& target) {
  if (!MoveFileExW(widen(replacement).c_str(), widen(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return sysError("rename", target, GetLastError());
  }
  return {};
}

}  // namespace portwick::platform
