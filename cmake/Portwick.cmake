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

# portwick_build_info(<target> <version> <manifest url>): the build identity as a library.
# Each executable links one, so tests can build release identities beside the default.
function(portwick_build_info target version manifest)
  set(PORTWICK_VERSION "${version}")
  set(PORTWICK_MANIFEST_URL "${manifest}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.cpp.in
                 ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp @ONLY)
  add_library(${target} STATIC ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
