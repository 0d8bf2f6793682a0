# Checks korvane.dll's export and import tables from the file itself:
#   cmake -DOBJDUMP=<mingw objdump> -DDLL=<korvane.dll> -P check_dll_tables.cmake
# The exports must be exactly the seven plain names with their fixed ordinals, and every imported
# DLL must be one that Windows itself provides.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(expected
  "1 DllEntryPoint" "2 nDeleteSection" "3 nCreateSection" "4 nGetEntryValue"
  "5 nGetAllEntries" "6 nDeleteEntry" "7 nCreateEntry")

set(base "")
set(in_names FALSE)
set(exports)
set(imports)
set(problems)
foreach(line IN LISTS lines)
  if(line MATCHES "^Name[ \t]+[0-9a-f]+ (.+)$")
    set(dll_name "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]+\\[ *([0-9]+)\\] (.+)$")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND exports "${ordinal} ${CMAKE_MATCH_2}")
  elseif(in_names)
    set(in_names FALSE)
  endif()
  if(line MATCHES "DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(NOT dll_name STREQUAL "korvane.dll")
  list(APPEND problems "export table names the library '${dll_name}', not korvane.dll")
endif()
list(SORT exports)
if(NOT exports STREQUAL expected)
  list(APPEND problems "exports (ordinal name) are '${exports}', expected '${expected}'")
endif()

# System DLLs: kernel32 and the system C runtime (msvcrt, or the universal CRT's API sets).
if(NOT imports)
  list(APPEND problems "no import table found")
endif()
foreach(import IN LISTS imports)
  string(TOLOWER "${import}" import_lower)
  if(NOT import_lower MATCHES "^(kernel32|msvcrt|ucrtbase)\\.dll$|^api-ms-win-crt-[a-z0-9-]+\\.dll$")
    list(APPEND problems "imports '${import}', which is not a system DLL")
  endif()
endforeach()

if(problems)
  string(REPLACE ";" "\n  " report "${problems}")
  message(FATAL_ERROR "korvane.dll tables:\n  ${report}")
endif()
message(STATUS "exports: ${exports}; imports: ${imports}")
