# Writes a build identity's source at build time (cmake -P), for the program that
# scripts/release --from-build links from a build folder's objects.
#   -DIDENTITY=<file>  sets PORTWICK_VERSION, PORTWICK_MANIFEST_URL, PORTWICK_UPDATE_PUBKEY
#   -DTEMPLATE=<build_info.cpp.in> -DOUT=<source to write>
#   -DPORTWICK_WEB_ADDRESS=... -DPORTWICK_CONTROL_HOST=...  (the build's own)
# An empty manifest URL in the identity means the build's default one.
include(${IDENTITY})
if(PORTWICK_MANIFEST_URL STREQUAL "")
  set(PORTWICK_MANIFEST_URL "${PORTWICK_WEB_ADDRESS}/downloads/portwick-manifest.json")
endif()
if(NOT PORTWICK_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "PORTWICK_UPDATE_PUBKEY must be base64: ${PORTWICK_UPDATE_PUBKEY}")
endif()
set(PORTWICK_TEST_MANIFEST_URL_VARIABLE "")
set(PORTWICK_TEST_UPDATE_PUBKEY_VARIABLE "")
configure_file(${TEMPLATE} ${OUT} @ONLY)
