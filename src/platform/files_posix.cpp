#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "platform/files.hpp"

namespace portwick::platform {

namespace {

// Takes the error number by value, so callers can save errno before a cleanup call overwrites it.
Failure sysError(std::string_view op, const std::string& path, int err) {
  return fail(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// write() may accept only part of the data: if it takes 4 of 10 bytes, the next round offers the
// other 6. A signal before any byte was written just repeats the call.
Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> readFileIfExists(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return sysError("open", path, errno);
  }
  FdCloser closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks and the reads concern the same file even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return sysError("read", path, errno);
  if (S_ISDIR(st.st_mode)) return sysError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("read {}: not a regular file", path));
  auto tooLarge = [&] {
    return fail(fmt::format("read {}: file is larger than {} bytes", path, maxBytes));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge();
  std::string bytes;
  // Comes after the size check, so the reservation never exceeds maxBytes.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > maxBytes) return tooLarge();  // it grew while we read
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<void> makeFolders(const std::string& dir) {
  std::string partial;
  // Runs one past the end so that the full path is a step too: "/a/b" skips the empty prefix at 0,
  // then makes "/a" and "/a/b".
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    partial = dir.substr(0, i);
    if (partial.empty()) continue;
    // EEXIST also comes back when a plain file has that name, which is why the whole path is
    // checked with stat afterwards.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return sysError("mkdir", partial, errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

Result<void> replaceFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const std::string name = std::filesystem::path(path).filename().string();
  // "conf/app.toml" gives "conf/.app.toml.XXXXXX", whose X's mkostemp fills in place. It must be
  // in the target's folder because rename cannot cross file systems.
  std::string tmp = (dir.empty() ? std::string(".") : dir) + "/." + name + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return sysError("open", tmp, errno);
  // The Failure is built before this runs, so unlink cannot change the errno it reports.
  auto abandon = [&](Failure f) {
    ::unlink(tmp.c_str());
    return f;
  };
  {
    FdCloser closer{fd};
    if (auto ok = writeAll(fd, bytes, tmp); !ok) return abandon(fail(ok.error()));
    // The bits stay 0600 whatever the umask or an earlier file had.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return abandon(sysError("write", tmp, errno));
    // Disarms the closer before the explicit close, whose result matters; a second close could hit
    // a descriptor number reused by another thread.
    closer.fd = -1;
    if (::close(fd) != 0) return abandon(sysError("close", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(sysError("rename", path, errno));
  return {};
}

Result<NewFile> NewFile::createUnique(const std::string& dir, std::string_view prefix,
                                      std::string_view suffix) {
  std::random_device seed;
  std::mt19937 random(seed());
  const std::string folder = dir.empty() ? std::string(".") : dir;
  std::string path;
  // A clash with an existing name is rare; give up only when something else is wrong.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = fmt::format("{}/{}{}{}", folder, prefix, random(), suffix);
    // O_EXCL makes the existence test and the creation one step, so two processes drawing the same
    // number cannot share a file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return NewFile(fd, std::move(path));
    if (errno != EEXIST) return sysError("open", path, errno);
  }
  return sysError("open", path, EEXIST);
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  // Without this test, self-assignment would close the file still in use.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> NewFile::write(std::string_view bytes) {
  if (fd_ < 0) return sysError("write", path_, EBADF);
  return writeAll(fd_, bytes, path_);
}

Result<void> NewFile::close() {
  if (fd_ < 0) return {};
  // Cleared first, so that even after a failed close the destructor does not close the number
  // again.
  const int fd = std::exchange(fd_, -1);
  const bool synced = ::fsync(fd) == 0;
  // Saved because close() may overwrite errno; it is read only when the sync failed. If both fail,
  // the close error is reported.
  const int syncErr = errno;
  if (::close(fd) != 0) return sysError("close", path_, errno);
  if (!synced) return sysError("sync", path_, syncErr);
  return {};
}

Result<std::FILE*> openForAppending(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return sysError("open", path, errno);
  // Non-blocking only to open: writes go at the output's own pace.
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears just this flag and keeps the others, O_APPEND among them.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return sysError("open", path, err);
  }
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  std::FILE* out = ::fdopen(fd, "a");
  if (out == nullptr) {
    const int err = errno;
    ::close(fd);
    return sysError("open", path, err);
  }
  return out;
}

WriteOutcome writeToStream(std::FILE* out, std::string_view bytes) {
  WriteOutcome outcome;
  if (std::fflush(out) != 0) std::clearerr(out);
  const int fd = ::fileno(out);
  while (outcome.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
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
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return {};
}

Result<void> installExecutable(const std::string& replacement, const std::string& target) {
  // Set before the rename, so the target name never shows a file without its execute bits. If the
  // rename then fails, the replacement keeps 0755.
  if (::chmod(replacement.c_str(), 0755) != 0) return sysError("chmod", replacement, errno);
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    return sysError("rename", target, errno);
  }
  return {};
}

}  // namespace portwick::platform
