# Installs the Linux build into a throw-away prefix, checks the tree, then
# builds tests/install/consumer against it through the CMake package and
# through pkg-config (as C11 and as C++11) and runs each build against the
# built-in simulated system.
include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)

# The library under its versioned SONAME, with the development link beside it.
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
qx_expect_file(${LIBDIR}/libquorix.so.${VERSION})
foreach(link libquorix.so libquorix.so.${major})
  if(NOT IS_SYMLINK ${PREFIX}/${LIBDIR}/${link})
    qx_fail("${LIBDIR}/${link} is not a symbolic link")
  endif()
endforeach()
if(NOT READELF)
  qx_fail("readelf not found")
else()
  execute_process(COMMAND ${READELF} -d ${PREFIX}/${LIBDIR}/libquorix.so.${VERSION} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dyn MATCHES "\\(SONAME\\)[^\n]*\\[libquorix\\.so\\.${major}\\]")
    qx_fail("SONAME of the installed library is not libquorix.so.${major}:\n${dyn}")
  endif()
endif()
foreach(f include/quorix/quorix.h include/quorix/quorix_records.h bin/qxctl
          ${MANDIR}/man1/qxctl.1 ${DATADIR}/bash-completion/completions/qxctl
          ${LIBDIR}/cmake/quorix/quorixConfig.cmake ${LIBDIR}/cmake/quorix/quorixConfigVersion.cmake
          ${LIBDIR}/cmake/quorix/quorixTargets.cmake ${LIBDIR}/pkgconfig/quorix.pc)
  qx_expect_file(${f})
endforeach()
qx_report()

# Nothing of the build tree may leak into the consumer's environment.
unset(ENV{QUORIX_SIM_SCENARIO})
set(ENV{QUORIX_SYSTEM_DIR} ${WORK_DIR}/system)

function(run_consumer exe label)
  execute_process(COMMAND ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${label}: consumer failed (${rc}):\n${out}\n${err}")
  endif()
  # The built-in system has controllers, numbered from 0.
  if(NOT out MATCHES "controllers [1-9][0-9]*\n(controller [0-9]+\n)+library" OR NOT out MATCHES "\ncontroller 0\n")
    message(FATAL_ERROR "${label}: unexpected output:\n${out}")
  endif()
  if(NOT out MATCHES "library 07\\.3806\\.0100\\.0000\n")
    message(FATAL_ERROR "${label}: unexpected version line:\n${out}")
  endif()
endfunction()

# The installed tool finds the installed library by itself.
execute_process(COMMAND ${PREFIX}/bin/qxctl ctrl list RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed qxctl failed (${rc}):\n${out}\n${err}")
endif()

# 1. CMake package.
set(cbuild ${WORK_DIR}/cmake-consumer)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${cbuild} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}" -DQX_EXPECT_VERSION=${VERSION}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the CMake consumer failed (${rc}):\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${cbuild} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the CMake consumer failed (${rc}):\n${out}\n${err}")
endif()
run_consumer(${cbuild}/qx_consumer "CMake package")

# 2. pkg-config, relocated: the .pc file finds the prefix from its own place.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found (apt-get install pkgconf)")
endif()
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --modversion quorix OUTPUT_VARIABLE modversion OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion quorix: '${modversion}' (${rc}), expected ${VERSION}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --cflags quorix OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc1)
execute_process(COMMAND ${PKG_CONFIG} --libs quorix OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc2)
execute_process(COMMAND ${PKG_CONFIG} --variable=libdir quorix OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc3)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT rc3 EQUAL 0)
  message(FATAL_ERROR "pkg-config could not read quorix.pc")
endif()
get_filename_component(libdir_real ${libdir} REALPATH)
get_filename_component(want_real ${PREFIX}/${LIBDIR} REALPATH)
if(NOT libdir_real STREQUAL want_real)
  message(FATAL_ERROR "quorix.pc names libdir ${libdir}, not the installed ${PREFIX}/${LIBDIR}")
endif()
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
separate_arguments(extra UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")
set(strict -Wall -Wextra -Werror -pedantic-errors)
foreach(lang c cxx)
  if(lang STREQUAL "c")
    set(cc ${C_COMPILER})
    set(std -std=c11 -x c)
  else()
    set(cc ${CXX_COMPILER})
    set(std -std=c++11 -x c++)
  endif()
  set(exe ${WORK_DIR}/pc-consumer-${lang})
  execute_process(COMMAND ${cc} ${std} ${strict} ${extra} ${cflags} ${SOURCE_DIR}/consumer/consumer.c -x none
      ${libs} -Wl,-rpath,${libdir} -o ${exe}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the pkg-config consumer as ${lang} failed (${rc}):\n${out}\n${err}")
  endif()
  run_consumer(${exe} "pkg-config (${lang})")
endforeach()
