# Cross-builds the Windows x86-64 program with Debian's mingw-w64 g++ (posix threads) and
# runs what it builds under wine. Third-party libraries come from PORTWICK_WINDOWS_SYSROOT
# (built by scripts/install-deps windows) and from the mingw-w64 packages themselves.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT PORTWICK_WINDOWS_SYSROOT)
  set(PORTWICK_WINDOWS_SYSROOT "$ENV{PORTWICK_WINDOWS_SYSROOT}")
endif()
# Carried into try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PORTWICK_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${PORTWICK_WINDOWS_SYSROOT} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One self-contained executable: static archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)

# Windows 10 APIs; no <windows.h> min/max macros; the lean headers.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
# Asio chooses its thread, mutex and event types by whether <pthread.h> (which the posix
# runtime's C++ headers include) came before its own headers, so sources would disagree on
# the layout of the same classes (an io_context whose timer thread is started as a Windows
# thread and joined with pthread_join). One choice for every source, whatever it includes
# first: the POSIX types, on the winpthreads that the runtime links in anyway.
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -DBOOST_ASIO_HAS_PTHREADS=1")
# The C and C++ runtimes and winpthreads linked in: the .exe needs no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
