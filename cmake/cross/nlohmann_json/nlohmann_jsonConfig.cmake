# nlohmann_json for cross builds. The library is header-only, so the build
# host's copy serves every target system; only its directory must not become an
# include path of the cross compiler (the host's C headers live there too), so
# the headers are reached through a directory that holds nothing else.
find_path(QX_HOST_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp
  PATHS /usr/include /usr/local/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QX_HOST_NLOHMANN_JSON_INCLUDE)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "nlohmann/json.hpp not found on the build host (apt-get install nlohmann-json3-dev)")
  return()
endif()

if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_qx_dir ${CMAKE_BINARY_DIR}/cross-include)
  file(MAKE_DIRECTORY ${_qx_dir})
  if(NOT EXISTS ${_qx_dir}/nlohmann/json.hpp)
    file(CREATE_LINK ${QX_HOST_NLOHMANN_JSON_INCLUDE}/nlohmann ${_qx_dir}/nlohmann
      SYMBOLIC COPY_ON_ERROR)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_qx_dir})
  unset(_qx_dir)
endif()
