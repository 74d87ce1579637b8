# Windows product pieces of the quorix target: the version resource and the
# import library (the install layout is cmake/QuorixInstall.cmake). Included
# from the top level after the target exists.
# The resource carries the project's version: binary fields as numbers, the
# text with two digits a field ("07.38.06.01"), as the library's version
# record writes it.
set(QX_RC_VERSION_BIN "${PROJECT_VERSION_MAJOR}, ${PROJECT_VERSION_MINOR}, ${PROJECT_VERSION_PATCH}, ${PROJECT_VERSION_TWEAK}")
set(QX_RC_VERSION_STR "")
foreach(part ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
  if(part LESS 10)
    set(part "0${part}")
  endif()
  list(APPEND QX_RC_VERSION_STR ${part})
endforeach()
list(JOIN QX_RC_VERSION_STR "." QX_RC_VERSION_STR)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorix.rc.in ${PROJECT_BINARY_DIR}/src/quorix.rc @ONLY)
target_sources(quorix PRIVATE ${PROJECT_BINARY_DIR}/src/quorix.rc)

# MinGW names the import library libquorix.dll.a; keep that name explicit so
# that installs and consumers find it whatever the defaults.
set_target_properties(quorix PROPERTIES IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")

# The DLL must stand alone on a Windows machine: no MinGW runtime DLLs.
target_link_options(quorix PRIVATE -static -static-libgcc -static-libstdc++)
