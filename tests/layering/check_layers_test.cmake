# The layering check against small source trees, each made wrong in one way
# on purpose, and one that is right:
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch directory> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")

# Rooms top, mid and low, in that order, each including only downwards, and
# one upward include that the rooms file allows.
function(write_good_tree dir)
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/rooms.txt" "# top down\ntop\nmid   # the middle\nlow\n\n"
    "# low calls back into mid\nallow low/back.cpp -> mid/hook.h\n")
  file(WRITE "${dir}/src/top/top.cpp"
    "#include \"top/top.h\"\n#include \"mid/mid.h\"\n#include \"low/low.h\"\n#include <vector>\n")
  file(WRITE "${dir}/src/top/top.h" "#pragma once\n#include \"quorix/quorix.h\"\n")
  file(WRITE "${dir}/src/mid/mid.h" "#pragma once\n#include \"low/low.h\"\n#include \"qxplat/platform.h\"\n")
  file(WRITE "${dir}/src/mid/mid.cpp" "#include \"mid.h\"\n  #  include \"mid/hook.h\"\n")
  file(WRITE "${dir}/src/mid/hook.h" "#pragma once\n")
  file(WRITE "${dir}/src/low/low.h" "#pragma once\n#include <cstdint>\n// #include \"top/top.h\" in a comment\n")
  file(WRITE "${dir}/src/low/back.cpp" "#include \"mid/hook.h\"\n")
  file(WRITE "${dir}/src/low/notes.txt" "not a source\n")
endfunction()

# Runs the check on `dir`; `expect` is PASS or a regular expression the
# failure must show.
function(expect_check name dir expect)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${dir}/src -DROOMS=${dir}/rooms.txt -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(expect STREQUAL "PASS")
    if(NOT rc EQUAL 0 OR NOT said MATCHES "layering holds")
      list(APPEND failures "${name}: expected to pass, got ${rc}: ${said}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${name}: expected to fail with '${expect}', passed: ${said}")
  elseif(NOT said MATCHES "${expect}")
    list(APPEND failures "${name}: failed without '${expect}': ${said}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(t "${WORK}/tree")

write_good_tree("${t}")
expect_check("a tree that keeps its order" "${t}" PASS)

write_good_tree("${t}")
file(APPEND "${t}/src/low/low.h" "#include \"mid/mid.h\"\n")
expect_check("an upward include" "${t}" "src/low/low.h includes mid/mid.h, and mid is above low")

write_good_tree("${t}")
file(APPEND "${t}/src/mid/mid.cpp" "#include <top/top.h>\n")
expect_check("an upward include in angle brackets" "${t}" "src/mid/mid.cpp includes top/top.h, and top is above mid")

write_good_tree("${t}")
file(WRITE "${t}/src/mid/hook.cpp" "#include \"top/top.h\"\n")
expect_check("an allowance is for one file only" "${t}" "src/mid/hook.cpp includes top/top.h, and top is above mid")

write_good_tree("${t}")
file(WRITE "${t}/src/low/back.cpp" "#include \"low/low.h\"\n")
expect_check("an allowance no file needs" "${t}" "allowance 'low/back.cpp -> mid/hook.h' .* is no longer needed")

write_good_tree("${t}")
file(WRITE "${t}/src/extra/extra.cpp" "#include \"low/low.h\"\n")
expect_check("a directory that is no room" "${t}" "src/extra is not a room listed")

write_good_tree("${t}")
file(REMOVE_RECURSE "${t}/src/top")
expect_check("a listed room that is missing" "${t}" "room 'top' is listed .* does not exist")

write_good_tree("${t}")
file(WRITE "${t}/src/low/mid.cpp" "#include \"low/low.h\"\n")
expect_check("one file name in two rooms" "${t}" "file name 'mid' is used in more than one room")

write_good_tree("${t}")
file(APPEND "${t}/src/mid/mid.cpp" "#include \"qxsim/system.h\"\n")
expect_check("an include of something outside the library" "${t}"
  "src/mid/mid.cpp includes qxsim/system.h: 'qxsim' is neither a room")

write_good_tree("${t}")
file(APPEND "${t}/src/low/back.cpp" "#include \"../top/top.h\"\n")
expect_check("an include that climbs out" "${t}" "includes ../top/top.h, which climbs out of its directory")

write_good_tree("${t}")
file(APPEND "${t}/src/low/back.cpp" "#include \"top.h\"\n")
expect_check("a bare include of another room's file" "${t}" "includes \"top.h\", which is no file of src/low")

write_good_tree("${t}")
file(APPEND "${t}/rooms.txt" "low\n")
expect_check("a room listed twice" "${t}" "room 'low' is listed twice")

file(REMOVE_RECURSE "${t}")
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "the layering check missed:\n  ${text}")
endif()
message(STATUS "the layering check finds each deliberate fault and passes the sound tree")
