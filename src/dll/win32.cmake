# Windows product pieces of the quorix target: the version resource, the
# import library and the install layout. Included from the top level after
# the target exists.
target_sources(quorix PRIVATE ${CMAKE_CURRENT_LIST_DIR}/quorix.rc)

# MinGW names the import library libquorix.dll.a; keep that name explicit so
# that installs and consumers find it whatever the defaults.
set_target_properties(quorix PROPERTIES IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")

# The DLL must stand alone on a Windows machine: no MinGW runtime DLLs.
target_link_options(quorix PRIVATE -static -static-libgcc -static-libstdc++)

include(GNUInstallDirs)
install(TARGETS quorix
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorix/quorix.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorix)
