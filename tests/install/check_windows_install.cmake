# Installs the Windows build into a throw-away prefix and checks what ships:
# the DLL stripped and linked by name to its debug file, the import library,
# the linker's .def file naming the one export, both public headers and the
# CMake package.
include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)

foreach(f bin/quorix.dll bin/quorix.dll.debug ${LIBDIR}/libquorix.dll.a ${LIBDIR}/quorix.def
          include/quorix/quorix.h include/quorix/quorix_records.h
          ${LIBDIR}/cmake/quorix/quorixConfig.cmake ${LIBDIR}/cmake/quorix/quorixConfigVersion.cmake
          ${LIBDIR}/cmake/quorix/quorixTargets.cmake ${LIBDIR}/pkgconfig/quorix.pc)
  qx_expect_file(${f})
endforeach()
qx_report()

execute_process(COMMAND ${OBJDUMP} -h ${PREFIX}/bin/quorix.dll OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -h quorix.dll failed: ${rc}")
endif()
if(sections MATCHES "\\.debug_")
  qx_fail("the installed quorix.dll still carries debug sections")
endif()
if(NOT sections MATCHES "\\.gnu_debuglink")
  qx_fail("the installed quorix.dll does not name its debug file")
endif()
execute_process(COMMAND ${OBJDUMP} -h ${PREFIX}/bin/quorix.dll.debug OUTPUT_VARIABLE debug_sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT debug_sections MATCHES "\\.debug_info")
  qx_fail("quorix.dll.debug holds no debug information")
endif()

# The DLL's own version resource survives the strip.
file(READ ${PREFIX}/bin/quorix.dll dll HEX)
string(HEX "VS_VERSION_INFO" ignored)
# VS_VERSION_INFO is stored as UTF-16LE.
set(key "")
foreach(c V S _ V E R S I O N _ I N F O)
  string(HEX "${c}" h)
  string(APPEND key "${h}00")
endforeach()
if(NOT dll MATCHES "${key}")
  qx_fail("the installed quorix.dll has no version resource")
endif()

file(STRINGS ${PREFIX}/${LIBDIR}/quorix.def lines)
set(in_exports FALSE)
set(exports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_@]*)")
    list(APPEND exports ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT exports STREQUAL "ProcessLibCommand")
  qx_fail("quorix.def should export ProcessLibCommand only, lists: '${exports}'")
endif()
qx_report()
