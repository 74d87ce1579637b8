# The version is the host copy's.
set(_qx_host_version_file /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
if(EXISTS ${_qx_host_version_file})
  include(${_qx_host_version_file})
else()
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
endif()
unset(_qx_host_version_file)
