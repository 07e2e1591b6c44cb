# Writes a build identity's source at build time (cmake -P), for the program that
# scripts/release --from-build links from a build folder's objects.
#   -DIDENTITY=<file>  sets PORTWICK_VERSION, PORTWICK_MANIFEST_URL, PORTWICK_UPDATE_PUBKEY
#   -DOUT=<source to write>
#   -DPORTWICK_WEB_ADDRESS=... -DPORTWICK_CONTROL_HOST=...  (the build's own)
# An empty manifest URL in the identity means the build's default one.
include(${CMAKE_CURRENT_LIST_DIR}/BuildInfo.cmake)
include(${IDENTITY})
if(PORTWICK_MANIFEST_URL STREQUAL "")
  set(PORTWICK_MANIFEST_URL "${PORTWICK_WEB_ADDRESS}/downloads/portwick-manifest.json")
endif()
portwick_write_build_info(${OUT})
