# nlohmann/json for a cross build: the library is headers only, so the build
# machine's Debian package serves every target. Its own package file would add
# the build machine's /usr/include to the search path, where the C library's
# headers do not fit the target; only its folder is made visible, through a
# folder of its own in the build tree.
set(VORN_NLOHMANN_JSON_HEADERS /usr/include/nlohmann CACHE PATH
    "nlohmann/json headers (Debian package nlohmann-json3-dev)")
if(NOT EXISTS ${VORN_NLOHMANN_JSON_HEADERS}/json.hpp)
  message(FATAL_ERROR "No nlohmann/json in ${VORN_NLOHMANN_JSON_HEADERS}: install nlohmann-json3-dev")
endif()
set(_vorn_json_include ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_vorn_json_include})
file(CREATE_LINK ${VORN_NLOHMANN_JSON_HEADERS} ${_vorn_json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_vorn_json_include})
