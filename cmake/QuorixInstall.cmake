# Install layout of the library: the shared library, both public headers, a
# CMake package (quorix::quorix) and a pkg-config file. Included from the top
# level once every target exists. The package files are relocatable: they
# find the prefix from their own place, so `cmake --install --prefix DIR`
# gives a usable tree anywhere.
include(CMakePackageConfigHelpers)

set(QX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorix)
set(QX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS quorix EXPORT quorixTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorix/quorix.h ${PROJECT_SOURCE_DIR}/include/quorix/quorix_records.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorix)

install(EXPORT quorixTargets NAMESPACE quorix:: DESTINATION ${QX_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quorixConfig.cmake INSTALL_DESTINATION ${QX_CMAKE_PACKAGE_DIR})
# The packet and the records are a fixed interface within a major version; the
# version file also refuses a consumer whose pointer size differs (the
# interface is 64-bit only).
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quorixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorixConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/quorixConfigVersion.cmake
  DESTINATION ${QX_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix relative to the .pc file's directory.
if(IS_ABSOLUTE "${QX_PKGCONFIG_DIR}")
  set(QX_PC_TO_PREFIX_FROM ${QX_PKGCONFIG_DIR})
else()
  set(QX_PC_TO_PREFIX_FROM ${CMAKE_INSTALL_PREFIX}/${QX_PKGCONFIG_DIR})
endif()
file(RELATIVE_PATH QX_PC_TO_PREFIX ${QX_PC_TO_PREFIX_FROM} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QX_PC_TO_PREFIX "${QX_PC_TO_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(QX_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(QX_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quorix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorix.pc DESTINATION ${QX_PKGCONFIG_DIR})

if(TARGET qxctl)
  install(TARGETS qxctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Installed binaries are stripped, each with its debug information in a file
# beside it that the binary names (.gnu_debuglink); the build tree keeps its
# symbols. Runs after the target's own install step (and its run-path change).
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy is needed to install stripped binaries")
endif()
function(qx_install_split_debug dir file)
  install(CODE "set(QX_SPLIT_DIR \"${dir}\")
    set(QX_SPLIT_FILE \"${file}\")
    set(QX_OBJCOPY \"${CMAKE_OBJCOPY}\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/QuorixSplitDebug.cmake)
endfunction()

if(WIN32)
  # The import-library definition, as the linker wrote it, for MSVC users
  # (lib /def:quorix.def /machine:x64).
  install(FILES ${PROJECT_BINARY_DIR}/src/quorix.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  qx_install_split_debug(${CMAKE_INSTALL_BINDIR} quorix.dll)
else()
  qx_install_split_debug(${CMAKE_INSTALL_LIBDIR} $<TARGET_FILE_NAME:quorix>)
  if(TARGET qxctl)
    qx_install_split_debug(${CMAKE_INSTALL_BINDIR} $<TARGET_FILE_NAME:qxctl>)
  endif()

  # The Python binding, where the prefix's Python looks for packages (Debian's
  # python3 reads /usr/lib/python3/dist-packages, so a /usr install needs no
  # PYTHONPATH). It finds the library of its own prefix through _installed.py.
  set(QUORIX_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
    "Directory of the installed Python package quorix, relative to the prefix")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/quorix DESTINATION ${QUORIX_INSTALL_PYTHONDIR}
    FILES_MATCHING PATTERN "*.py" PATTERN "_installed.py" EXCLUDE PATTERN "__pycache__" EXCLUDE)
  install(CODE "set(QX_PY_DIR \"${QUORIX_INSTALL_PYTHONDIR}\")
    set(QX_LIB_DIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(QX_LIB_FILE \"$<TARGET_SONAME_FILE_NAME:quorix>\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/QuorixPythonLocation.cmake)
endif()
