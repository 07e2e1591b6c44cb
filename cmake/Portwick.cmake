find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

# portwick_module(<name> <sources...> [DEPENDS <modules...>] [LINK <targets...>]): the
# static library portwick_<name> of one folder of src/. Includes are rooted at src/.
function(portwick_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "" "DEPENDS;LINK")
  add_library(portwick_${name} STATIC ${M_UNPARSED_ARGUMENTS})
  target_include_directories(portwick_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  foreach(dep ${M_DEPENDS})
    target_link_libraries(portwick_${name} PUBLIC portwick_${dep})
  endforeach()
  if(M_LINK)
    target_link_libraries(portwick_${name} PUBLIC ${M_LINK})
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
  if(NOT PORTWICK_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]*$")
    message(FATAL_ERROR "PORTWICK_UPDATE_PUBKEY must be base64: ${PORTWICK_UPDATE_PUBKEY}")
  endif()
  set(PORTWICK_TEST_MANIFEST_URL_VARIABLE "")
  set(PORTWICK_TEST_UPDATE_PUBKEY_VARIABLE "")
  if(B_TEST_SETTINGS)
    set(PORTWICK_TEST_MANIFEST_URL_VARIABLE "PORTWICK_TEST_MANIFEST_URL")
    set(PORTWICK_TEST_UPDATE_PUBKEY_VARIABLE "PORTWICK_TEST_UPDATE_PUBKEY")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.cpp.in
                 ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp @ONLY)
  add_library(${target} STATIC ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
