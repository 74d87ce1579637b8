# Install-time script: strips one installed binary and keeps its debug
# information in a file beside it, named inside the binary (.gnu_debuglink)
# so that a debugger finds it. The build tree keeps its symbols.
# Set before it (install(CODE)): QX_SPLIT_DIR (install directory, relative to
# the prefix or absolute), QX_SPLIT_FILE (file name), QX_OBJCOPY.
set(qx_dir "${QX_SPLIT_DIR}")
if(NOT IS_ABSOLUTE "${qx_dir}")
  set(qx_dir "${CMAKE_INSTALL_PREFIX}/${qx_dir}")
endif()
set(qx_dir "$ENV{DESTDIR}${qx_dir}")
get_filename_component(qx_dir "${qx_dir}" ABSOLUTE)
if(CMAKE_INSTALL_DO_STRIP)
  # `cmake --install --strip` has stripped it already: nothing is left to keep.
  message(STATUS "Stripped by --strip, no debug file: ${qx_dir}/${QX_SPLIT_FILE}")
else()
  message(STATUS "Stripping: ${qx_dir}/${QX_SPLIT_FILE} (debug information in ${QX_SPLIT_FILE}.debug)")
  execute_process(COMMAND "${QX_OBJCOPY}" --only-keep-debug "${QX_SPLIT_FILE}" "${QX_SPLIT_FILE}.debug"
    WORKING_DIRECTORY "${qx_dir}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${QX_OBJCOPY}" --strip-debug --strip-unneeded
    "--add-gnu-debuglink=${QX_SPLIT_FILE}.debug" "${QX_SPLIT_FILE}"
    WORKING_DIRECTORY "${qx_dir}" COMMAND_ERROR_IS_FATAL ANY)
  # Data for a debugger, not a program.
  file(CHMOD "${qx_dir}/${QX_SPLIT_FILE}.debug" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${qx_dir}/${QX_SPLIT_FILE}.debug")
endif()
