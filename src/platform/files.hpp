#pragma once

#include <cstddef>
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

}  // namespace portwick::platform
