#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace portwick::platform {

// Reads a whole regular file of at most `maxBytes`; nullopt when it (or its folder) does
// not exist. Never blocks on a FIFO or device: anything but a regular file is refused
// ("read PATH: not a regular file"), and so is a larger file ("read PATH: file is larger
// than N bytes"). Other failures carry the system's text and the path.
Result<std::optional<std::string>> readFileIfExists(const std::string& path, std::size_t maxBytes);

// Creates `dir` and any missing parents with permission bits 0755; an existing folder is
// fine and keeps its bits. Fails when something else stands in the way.
Result<void> makeFolders(const std::string& dir);

// Replaces `path` with `bytes` in one step: a temporary file in the same folder, created
// with permission bits 0600, written, flushed to disk and moved over `path`. On failure
// `path` is unchanged and the temporary file is gone.
Result<void> replaceFileAtomically(const std::string& path, std::string_view bytes);

// A file that this process has just created and is writing. The descriptor is closed by
// close() or at the latest when the object goes; the file itself stays.
class NewFile {
 public:
  // Creates `dir`/`prefix`<random decimal number>`suffix`, a name that did not exist yet,
  // with permission bits 0600. Fails with the system's text and the path.
  static Result<NewFile> createUnique(const std::string& dir, std::string_view prefix,
                                      std::string_view suffix = {});

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  const std::string& path() const { return path_; }
  // Appends all of `bytes`.
  Result<void> write(std::string_view bytes);
  // Flushes the file to disk and closes it; later calls do nothing.
  Result<void> close();

 private:
  NewFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Opens `path` for appending, creating it with permission bits 0600 when it is missing (an
// existing file keeps its bits); not inherited by programs this process starts. Never
// waits for a reader: a FIFO without one fails. The caller closes the stream with fclose.
// Fails with the system's text and the path ("open PATH: ...").
Result<std::FILE*> openForAppending(const std::string& path);

// Writes `bytes` to the file or pipe under `out`, past its stdio buffer (which is flushed
// first), retrying interruptions: how many bytes went out, all of them unless the system
// refused the rest (a full disk, a closed pipe), which `failed` then says.
struct WriteOutcome {
  std::size_t written = 0;
  bool failed = false;
};
WriteOutcome writeToStream(std::FILE* out, std::string_view bytes);

// Deletes the file `path`; a file that is already gone is no error.
Result<void> removeFile(const std::string& path);

// Puts the complete file `replacement` in the place of `target` in one step: its
// permission bits become 0755 and it is renamed over `target`, which may be a running
// program (POSIX keeps a running program's old file alive until it ends). Both must be in
// the same folder. On failure `target` is unchanged and `replacement` is still there.
Result<void> installExecutable(const std::string& replacement, const std::string& target);

}  // namespace portwick::platform
