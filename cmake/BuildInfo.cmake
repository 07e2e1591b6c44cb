# portwick_write_build_info(<source> [TEST_SETTINGS]): writes the build identity's source from
# PORTWICK_VERSION, PORTWICK_WEB_ADDRESS, PORTWICK_CONTROL_HOST, PORTWICK_MANIFEST_URL and
# PORTWICK_UPDATE_PUBKEY as they stand in the caller's scope. Used when configuring and, for
# scripts/release --from-build, at build time (cmake -P). TEST_SETTINGS lets the environment
# variables PORTWICK_TEST_MANIFEST_URL and PORTWICK_TEST_UPDATE_PUBKEY stand in for the
# manifest URL and the key.
set(PORTWICK_BUILD_INFO_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/build_info.cpp.in)
function(portwick_write_build_info source)
  cmake_parse_arguments(PARSE_ARGV 1 W "TEST_SETTINGS" "" "")
  if(NOT PORTWICK_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]*$")
    message(FATAL_ERROR "PORTWICK_UPDATE_PUBKEY must be base64: ${PORTWICK_UPDATE_PUBKEY}")
  endif()
  set(PORTWICK_TEST_MANIFEST_URL_VARIABLE "")
  set(PORTWICK_TEST_UPDATE_PUBKEY_VARIABLE "")
  if(W_TEST_SETTINGS)
    set(PORTWICK_TEST_MANIFEST_URL_VARIABLE "PORTWICK_TEST_MANIFEST_URL")
    set(PORTWICK_TEST_UPDATE_PUBKEY_VARIABLE "PORTWICK_TEST_UPDATE_PUBKEY")
  endif()
  configure_file(${PORTWICK_BUILD_INFO_TEMPLATE} ${source} @ONLY)
endfunction()
