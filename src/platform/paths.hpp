#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace portwick::platform {

// Paths travel through the program as UTF-8 text. std::filesystem::path is wide on Windows
// and would read and write narrow text in the ANSI code page there: these two convert
// explicitly, so that non-ASCII folder names survive on every system.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string utf8FromPath(const std::filesystem::path& path);

}  // namespace portwick::platform
