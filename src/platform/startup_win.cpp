// clang-format off
#include <windows.h>   // before <shellapi.h>, which needs it
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>

// Asio's headers before <pthread.h> would make Asio choose its Windows thread types here
// and the POSIX ones elsewhere: the build must fix the choice for every source (see
// cmake/mingw-w64.cmake).
#include <boost/asio/detail/config.hpp>
#if !defined(BOOST_ASIO_HAS_PTHREADS)
#error "every source must see BOOST_ASIO_HAS_PTHREADS: build with cmake/mingw-w64.cmake"
#endif

#include "platform/startup.hpp"
#include "platform/windows_text.hpp"

namespace portwick::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void prepareStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace portwick::platform
