# vq_check_exports(<shared target> <symbol>...): a test that fails when the
# library's dynamic symbol table defines anything but the listed symbols.
include_guard(GLOBAL)

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: LIB, NM and EXPECTED (comma list) come in with -D.
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIB}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([^ ]+) ([A-Za-z])" m "${line}")
    if(NOT m)
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    # Linker-made markers, not our code.
    if(name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
      continue()
    endif()
    list(APPEND found ${name})
  endforeach()
  string(REPLACE "," ";" expected "${EXPECTED}")
  list(SORT found)
  list(SORT expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
  endif()
  return()
endif()

function(vq_check_exports target)
  if(NOT VQ_TESTS)
    return()
  endif()
  string(REPLACE ";" "," expected "${ARGN}")
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> -DNM=${CMAKE_NM}
                   "-DEXPECTED=${expected}" -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
endfunction()
