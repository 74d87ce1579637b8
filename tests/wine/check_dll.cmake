# Checks a built quorix.dll: ProcessLibCommand is its only export, it needs
# no MinGW runtime DLL beside it, and it never pins or unloads a module (the
# runtime does so for thread-local objects with destructors, and unpins at
# the thread's exit under the loader lock: a hang of the host application).
# Usage: cmake -DOBJDUMP=<objdump> -DDLL=<quorix.dll> -P check_dll.cmake
if(NOT OBJDUMP OR NOT DLL)
  message(FATAL_ERROR "OBJDUMP and DLL must be given")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${rc}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(bad "")
foreach(line ${imports})
  string(REPLACE "DLL Name: " "" name "${line}")
  string(TOLOWER "${name}" lname)
  if(lname MATCHES "^(libstdc\\+\\+|libgcc|libwinpthread|libssp|libgomp)")
    list(APPEND bad ${name})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "quorix.dll needs MinGW runtime DLLs: ${bad}")
endif()

# Imported functions are listed as "<tab><vma><tab> <hint>  <name>".
string(REGEX MATCHALL "\t[0-9a-fA-F]+\t +[0-9]+  (GetModuleHandleEx[AW]|FreeLibrary|FreeLibraryAndExitThread)\n"
       lines "${dump}")
set(pinning "")
foreach(line ${lines})
  string(REGEX MATCH "[A-Za-z]+\n$" name "${line}")
  string(STRIP "${name}" name)
  list(APPEND pinning ${name})
endforeach()
if(pinning)
  message(FATAL_ERROR "quorix.dll imports ${pinning}: a thread-local object with a destructor in the DLL? "
                      "Pinning itself keeps FreeLibrary from unloading it and hangs threads at their exit.")
endif()

# The name pointer table lists one "[ n] Name" line per exported name.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)" table "${dump}")
string(REGEX MATCHALL "\\][ \t]+[A-Za-z_@?$][^\n]*" entries "${CMAKE_MATCH_1}")
set(names "")
foreach(e ${entries})
  string(REGEX REPLACE "^\\][ \t]+" "" n "${e}")
  string(STRIP "${n}" n)
  list(APPEND names ${n})
endforeach()
if(NOT names STREQUAL "ProcessLibCommand")
  message(FATAL_ERROR "quorix.dll exports [${names}], expected ProcessLibCommand only")
endif()
message(STATUS "quorix.dll: exports ${names}; imports ${imports}")
