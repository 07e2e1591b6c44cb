#include <fmt/format.h>

#include <atomic>
#include <chrono>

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

}  // namespace portwick::platform
