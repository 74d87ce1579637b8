# The binding's suite against installed trees instead of the source tree:
# 1. `cmake --install` with DESTDIR (so the tree lives elsewhere than its
#    prefix says, as a packaged or moved tree does), PYTHONPATH alone pointing
#    at its Python directory, and no QUORIX_LIBRARY: the package finds the
#    library of its own prefix;
# 2. `pip install --no-build-isolation --no-index` of a copy of python/ into a
#    target directory, offline, with QUORIX_LIBRARY naming the built library.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
string(REGEX MATCH "^[0-9]+" major "${VERSION}")

function(run_suite label)
  execute_process(COMMAND ${PYTHON} -m pytest -q -p no:cacheprovider ${SOURCE_DIR}/tests/python
    WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${label}: pytest failed (${rc}):\n${out}\n${err}")
  endif()
  string(REGEX MATCH "[0-9]+ passed[^\n]*" summary "${out}")
  message(STATUS "${label}: ${summary}")
endfunction()

# What the build tree's environment could lend the suite is taken away.
foreach(v QUORIX_LIBRARY QUORIX_SIM_SCENARIO PYTHONPATH QX_INSTALLED_PACKAGE QX_INSTALLED_LIBRARY QX_PIP_PACKAGE)
  unset(ENV{${v}})
endforeach()
set(ENV{QX_LAYOUT_HELPER} ${LAYOUT_HELPER})
set(ENV{QX_PROJECT_VERSION} ${VERSION})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
if(PRELOAD)
  set(ENV{LD_PRELOAD} ${PRELOAD})
  set(ENV{ASAN_OPTIONS} detect_leaks=0)
endif()

# 1. The installed tree.
set(stage ${WORK_DIR}/stage)
set(ENV{DESTDIR} ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/quorix
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
unset(ENV{DESTDIR})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()
set(prefix ${stage}/opt/quorix)
set(ENV{PYTHONPATH} ${prefix}/${PYTHONDIR})
set(ENV{QX_INSTALLED_PACKAGE} ${prefix}/${PYTHONDIR}/quorix)
set(ENV{QX_INSTALLED_LIBRARY} ${prefix}/${LIBDIR}/libquorix.so.${major})
set(ENV{QX_PUBLIC_HEADER} ${prefix}/include/quorix/quorix.h)
run_suite("installed by cmake --install")
unset(ENV{QX_INSTALLED_PACKAGE})
unset(ENV{QX_INSTALLED_LIBRARY})

# 2. pip, offline, from a copy (a build in python/ itself would leave its
# build/ and egg-info there).
file(COPY ${SOURCE_DIR}/python DESTINATION ${WORK_DIR}/src
  PATTERN build EXCLUDE PATTERN "*.egg-info" EXCLUDE PATTERN __pycache__ EXCLUDE)
set(ENV{PIP_ROOT_USER_ACTION} ignore)
execute_process(COMMAND ${PYTHON} -m pip install --no-build-isolation --no-index --no-deps --no-cache-dir
    --disable-pip-version-check --target ${WORK_DIR}/pip ${WORK_DIR}/src/python
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pip install ./python failed (${rc}):\n${out}\n${err}")
endif()
file(GLOB metadata ${WORK_DIR}/pip/quorix-*.dist-info/METADATA)
if(NOT metadata)
  message(FATAL_ERROR "pip installed no quorix metadata:\n${out}")
endif()
file(READ ${metadata} meta)
if(NOT meta MATCHES "\nVersion: ([^\n]*)\n" OR NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "pip installed quorix version '${CMAKE_MATCH_1}', not ${VERSION}")
endif()
set(ENV{PYTHONPATH} ${WORK_DIR}/pip)
set(ENV{QX_PIP_PACKAGE} ${WORK_DIR}/pip/quorix)
set(ENV{QUORIX_LIBRARY} ${BUILT_LIBRARY})
set(ENV{QX_PUBLIC_HEADER} ${SOURCE_DIR}/include/quorix/quorix.h)
run_suite("installed by pip")
