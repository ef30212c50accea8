# Run with -DLIB=<library> -DNM=<nm>: fails when the library's dynamic symbol
# table defines anything besides the members of CCredentials and the weak
# type information the C++ library's own headers make visible.
execute_process(COMMAND ${NM} -D --defined-only --format=posix -C ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(members 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^(_init|_fini|_edata|_end|__bss_start) ")
    continue()
  endif()
  if(line MATCHES "^CCredentials::")
    math(EXPR members "${members} + 1")
  elseif(NOT line MATCHES "^typeinfo (name )?for std::.* [VW] ")
    message(FATAL_ERROR "exported beyond the class: ${line}")
  endif()
endforeach()
if(members LESS 8)
  message(FATAL_ERROR "CCredentials is not exported:\n${out}")
endif()
