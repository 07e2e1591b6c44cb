find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

# Pieces that only need the standard library, {fmt} and Boost headers: enough for the fuzz build.
add_library(portwick_codec STATIC
  src/common/error.cpp
  src/common/text.cpp
  src/common/status_text.cpp
  src/common/base64.cpp
  src/common/json_writer.cpp
  src/common/json_scanner.cpp
  src/common/json_reader.cpp
  src/protocol/message.cpp
  src/protocol/message_codec.cpp
  src/protocol/message_decoder.cpp
)
target_include_directories(portwick_codec PUBLIC src)
target_link_libraries(portwick_codec PUBLIC fmt::fmt Boost::headers Threads::Threads)
target_compile_definitions(portwick_codec PUBLIC BOOST_ASIO_NO_DEPRECATED)

# The outside-input parsers beyond the codec, for their fuzz targets.
add_library(portwick_parsers STATIC
  src/cli/flags.cpp
  src/client/settings.cpp
  src/platform/config_dir.cpp
)
target_include_directories(portwick_parsers PUBLIC src)
target_link_libraries(portwick_parsers PUBLIC portwick_codec)

if(PORTWICK_BUILD_FUZZ)
  foreach(target message_reader settings flags)
    add_executable(${target}_fuzz tests/fuzz/${target}_fuzz.cpp)
    target_link_libraries(${target}_fuzz PRIVATE portwick_parsers)
    target_compile_options(${target}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${target}_fuzz PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
if(PORTWICK_FUZZ_ONLY)
  return()
endif()

# Everything but the build identity, which each executable links in its own form.
add_library(portwick_core STATIC
  src/cli/defaults.cpp
  src/cli/frontend.cpp
  src/cli/tunnel_command.cpp
  src/cli/console_commands.cpp
  src/client/updater.cpp
  src/client/net.cpp
  src/client/control_connection.cpp
  src/client/session.cpp
  src/client/banner.cpp
  src/client/custom_domain.cpp
  src/client/udp_forward.cpp
  src/client/http_forward.cpp
  src/client/tcp_forward.cpp
  src/platform/browser.cpp
  src/platform/process_posix.cpp
)
target_include_directories(portwick_core PUBLIC src)
target_link_libraries(portwick_core PUBLIC portwick_parsers)

# portwick_build_info(<target> <version> <manifest url>): the build identity as a library.
function(portwick_build_info target version manifest)
  set(PORTWICK_VERSION "${version}")
  set(PORTWICK_MANIFEST_URL "${manifest}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.cpp.in
                 ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp @ONLY)
  add_library(${target} STATIC ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

portwick_build_info(portwick_build_info "${PORTWICK_VERSION}" "${PORTWICK_MANIFEST_URL}")

add_executable(portwick src/cli/main.cpp)
target_link_libraries(portwick PRIVATE portwick_core portwick_build_info)

if(PORTWICK_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
if(PORTWICK_BUILD_BENCH)
  add_subdirectory(bench)
endif()
