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

if(WIN32)
  # The import-library definition, as the linker wrote it, for MSVC users
  # (lib /def:quorix.def /machine:x64).
  install(FILES ${PROJECT_BINARY_DIR}/src/quorix.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # Ship the DLL stripped, its debug information beside it, linked by name so
  # that a debugger finds it.
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy is needed to install the stripped DLL")
  endif()
  install(CODE "
    set(qx_bin \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${qx_bin}\")
      set(qx_bin \"\${CMAKE_INSTALL_PREFIX}/\${qx_bin}\")
    endif()
    set(qx_bin \"\$ENV{DESTDIR}\${qx_bin}\")
    get_filename_component(qx_bin \"\${qx_bin}\" ABSOLUTE)
    message(STATUS \"Stripping: \${qx_bin}/quorix.dll (debug information in quorix.dll.debug)\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug quorix.dll quorix.dll.debug
      WORKING_DIRECTORY \"\${qx_bin}\" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug --strip-unneeded
      --add-gnu-debuglink=quorix.dll.debug quorix.dll
      WORKING_DIRECTORY \"\${qx_bin}\" COMMAND_ERROR_IS_FATAL ANY)
  ")
endif()
