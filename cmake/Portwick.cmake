find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

# toml++ (Debian's libtomlplusplus-dev), used header-only: its implementation is compiled
# once, in src/setup/toml_impl.cpp, and the program needs no library of it at run time.
# The Windows build takes the host's headers through a folder that shows toml++/ alone, as
# it takes Boost's.
if(CMAKE_CROSSCOMPILING)
  find_path(PORTWICK_TOML_HOST_INCLUDE toml++/toml.h PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT PORTWICK_TOML_HOST_INCLUDE)
    message(FATAL_ERROR "toml++ is not installed (Debian package libtomlplusplus-dev)")
  endif()
  set(PORTWICK_TOML_INCLUDE ${PROJECT_BINARY_DIR}/toml-headers)
  file(MAKE_DIRECTORY ${PORTWICK_TOML_INCLUDE})
  file(CREATE_LINK ${PORTWICK_TOML_HOST_INCLUDE}/toml++ ${PORTWICK_TOML_INCLUDE}/toml++ SYMBOLIC)
else()
  find_path(PORTWICK_TOML_INCLUDE toml++/toml.h)
  if(NOT PORTWICK_TOML_INCLUDE)
    message(FATAL_ERROR "toml++ is not installed (Debian package libtomlplusplus-dev)")
  endif()
endif()
add_library(portwick_toml INTERFACE)
target_include_directories(portwick_toml SYSTEM INTERFACE ${PORTWICK_TOML_INCLUDE})
# No exceptions out of the parser: a parse error is a value.
target_compile_definitions(portwick_toml INTERFACE TOML_HEADER_ONLY=0 TOML_EXCEPTIONS=0)
# The Windows program links OpenSSL in (and the system libraries it needs with it).
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/BuildInfo.cmake)

# Asio and {fmt} are most of what each source file costs to compile: the targets with many
# source files precompile them once.
option(PORTWICK_PCH "precompile the heavy third-party headers of the larger targets" ON)
set(PORTWICK_PCH_HEADERS
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <fmt/format.h> <string> <vector>)

# portwick_precompile(<target> [TESTS]): the common headers precompiled for <target>;
# TESTS adds GoogleTest's. Every target of a kind reuses one precompiled header, made by a
# library of its own (portwick_pch, portwick_test_pch) with the definitions that all those
# targets share; the first call makes it, in the caller's folder, so it is compiled with
# that folder's options (the tests' lighter debug information, say).
function(portwick_precompile target)
  cmake_parse_arguments(PARSE_ARGV 1 P "TESTS" "" "")
  # The fuzz build's compiler leaves coroutine code out (see src/common).
  if(NOT PORTWICK_PCH OR PORTWICK_FUZZ_ONLY)
    return()
  endif()
  set(owner portwick_pch)
  set(headers ${PORTWICK_PCH_HEADERS})
  if(P_TESTS)
    set(owner portwick_test_pch)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(NOT TARGET ${owner})
    set(empty ${PROJECT_BINARY_DIR}/generated/${owner}.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "// The owner of a precompiled header; nothing of its own.\n")
    endif()
    add_library(${owner} STATIC ${empty})
    target_link_libraries(${owner} PRIVATE portwick_common)
    if(P_TESTS)
      target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# portwick_unity(<targets...>): the targets' sources compiled in batches of six (CMake's unity
# build), for the tests and the development server: what their sources share (Asio's and
# Beast's templates, the fixtures) is instantiated once per batch rather than once per source,
# which about halves their compile time; changing one source recompiles its batch. Not for
# the program's own libraries (built as they ship, one source at a time), nor in the Windows
# build, where <windows.h> macros would reach the other sources of a batch.
option(PORTWICK_UNITY "compile the tests' and the development server's sources in batches" ON)
function(portwick_unity)
  if(PORTWICK_UNITY AND NOT WIN32)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # g++ takes the sources included into a batch for headers, and a coroutine frame that
    # holds a lambda or a type of the source's own for a header's type without linkage.
    foreach(target ${ARGN})
      target_compile_options(${target} PRIVATE
        $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endforeach()
  endif()
endfunction()

# portwick_module(<name> <sources...> [DEPENDS <modules...>] [LINK <targets...>] [PCH]): the
# static library portwick_<name> of one folder of src/. Includes are rooted at src/. PCH
# precompiles the common headers (for modules whose sources use Asio).
function(portwick_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "PCH" "" "DEPENDS;LINK")
  add_library(portwick_${name} STATIC ${M_UNPARSED_ARGUMENTS})
  target_include_directories(portwick_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  foreach(dep ${M_DEPENDS})
    target_link_libraries(portwick_${name} PUBLIC portwick_${dep})
  endforeach()
  if(M_LINK)
    target_link_libraries(portwick_${name} PUBLIC ${M_LINK})
  endif()
  if(M_PCH)
    portwick_precompile(portwick_${name})
  endif()
endfunction()

# portwick_build_info(<target> <version> <manifest url> [PUBKEY <base64 key>] [TEST_SETTINGS]):
# the build identity as a library. Each executable links one, so tests can build release
# identities beside the default. The update signing key defaults to PORTWICK_UPDATE_PUBKEY.
# TEST_SETTINGS (test identities only) lets the environment variables
# PORTWICK_TEST_MANIFEST_URL and PORTWICK_TEST_UPDATE_PUBKEY stand in for the manifest URL
# and the key, so a test can aim the binary at a release host it starts on a free port.
function(portwick_build_info target version manifest)
  cmake_parse_arguments(PARSE_ARGV 3 B "TEST_SETTINGS" "PUBKEY" "")
  set(PORTWICK_VERSION "${version}")
  set(PORTWICK_MANIFEST_URL "${manifest}")
  if(DEFINED B_PUBKEY)
    set(PORTWICK_UPDATE_PUBKEY "${B_PUBKEY}")
  endif()
  set(test_settings)
  if(B_TEST_SETTINGS)
    set(test_settings TEST_SETTINGS)
  endif()
  portwick_write_build_info(${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp ${test_settings})
  add_library(${target} STATIC ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
