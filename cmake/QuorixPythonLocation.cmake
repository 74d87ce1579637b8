# Install-time script: writes quorix/_installed.py into the installed Python
# package, naming the installed library by its path relative to the
# package's own directory, so that the package finds the library of its own
# prefix wherever the tree is moved (as the programs' $ORIGIN run path does).
# Set before it (install(CODE)): QX_PY_DIR and QX_LIB_DIR (relative to the
# prefix or absolute), QX_LIB_FILE (the library's run-time name).
foreach(kind PY LIB)
  set(qx_${kind} "${QX_${kind}_DIR}")
  if(NOT IS_ABSOLUTE "${qx_${kind}}")
    set(qx_${kind} "${CMAKE_INSTALL_PREFIX}/${qx_${kind}}")
  endif()
endforeach()
file(RELATIVE_PATH qx_rel "${qx_PY}/quorix" "${qx_LIB}/${QX_LIB_FILE}")
# A Python text: backslashes and quotes escaped.
string(REPLACE "\\" "\\\\" qx_rel "${qx_rel}")
string(REPLACE "\"" "\\\"" qx_rel "${qx_rel}")
set(qx_out "$ENV{DESTDIR}${qx_PY}/quorix/_installed.py")
message(STATUS "Installing: ${qx_out}")
file(WRITE "${qx_out}"
  "\"\"\"Written by cmake --install: where this package's library lies, relative to\n"
  "the package's directory.\"\"\"\n\nLIBRARY = \"${qx_rel}\"\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${qx_out}")
