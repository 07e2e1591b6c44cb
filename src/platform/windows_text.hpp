#pragma once
// Windows only: UTF-8 <-> UTF-16 and the system's error texts.

#include <windows.h>

#include <string>
#include <string_view>

namespace portwick::platform {

// UTF-16 of UTF-8 text and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a Win32 or Winsock error code, in UTF-8, without its
// trailing line break ("The system cannot find the file specified.").
std::string systemErrorText(DWORD code);

}  // namespace portwick::platform
