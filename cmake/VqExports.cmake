# vq_check_exports(<shared target> <symbol>...): the library exports exactly
# the listed symbols (mangled names for C++). The list becomes the library's
# version script, so nothing else leaks out of it, not even what static
# libraries or the C++ headers bring in; and a test reads the built library
# back and fails when
#   - its dynamic symbol table defines anything but the list, or misses one;
#   - it, or anything it loads, needs ALSA;
#   - it holds or calls something that shows a box or reads a terminal.
include_guard(GLOBAL)

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: LIB, NM, READELF, LDD and EXPECTED (comma list) come in with -D.
  function(vq_run out)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${ARGN} failed: ${err}")
    endif()
    string(REPLACE "\n" ";" lines "${text}")
    set(${out} "${lines}" PARENT_SCOPE)
  endfunction()

  set(problems "")

  # The defined dynamic symbols, linker-made markers left out.
  vq_run(lines ${NM} -D --defined-only --format=posix ${LIB})
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) [A-Za-z]")
      set(name ${CMAKE_MATCH_1})
      if(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
        list(APPEND found ${name})
      endif()
    endif()
  endforeach()
  string(REPLACE "," ";" expected "${EXPECTED}")
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  foreach(name IN LISTS extra)
    string(APPEND problems "exported but not listed: ${name}\n")
  endforeach()
  foreach(name IN LISTS missing)
    string(APPEND problems "listed but not exported: ${name}\n")
  endforeach()

  # ALSA, directly or through anything it loads.
  vq_run(lines ${READELF} -d ${LIB})
  foreach(line IN LISTS lines)
    if(line MATCHES "\\(NEEDED\\).*\\[(libasound[^]]*)\\]")
      string(APPEND problems "needs ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(LDD)
    vq_run(lines ${LDD} ${LIB})
    foreach(line IN LISTS lines)
      if(line MATCHES "libasound")
        string(APPEND problems "loads ${line}\n")
      endif()
    endforeach()
  endif()

  # Boxes and terminals: the desktop's box and language services, and what
  # reads a terminal.
  vq_run(lines ${NM} -C ${LIB})
  foreach(line IN LISTS lines)
    if(line MATCHES "plat::(ShowMessageBox|GetMessageBoxService|SetMessageBoxService|ConsoleMessageBox|ProcessResources|LoadText\\()")
      string(APPEND problems "holds the desktop's ${line}\n")
    endif()
  endforeach()
  vq_run(lines ${NM} -D --undefined-only --format=posix ${LIB})
  foreach(line IN LISTS lines)
    if(line MATCHES "^(stdin|isatty|tcgetattr|ttyname|getchar|scanf)(@[^ ]*)? ")
      string(APPEND problems "reads a terminal: ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()

  if(problems)
    message(FATAL_ERROR "${LIB}:\n${problems}")
  endif()
  return()
endif()

find_program(VQ_LDD ldd)

function(vq_check_exports target)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
  string(REPLACE ";" ";\n    " globals "${ARGN}")
  # Written only when it changes, so a new configure does not relink.
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n    ${globals};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,--exclude-libs,ALL)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})

  if(NOT VQ_TESTS)
    return()
  endif()
  string(REPLACE ";" "," expected "${ARGN}")
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> -DNM=${CMAKE_NM}
                   -DREADELF=${CMAKE_READELF} -DLDD=${VQ_LDD} "-DEXPECTED=${expected}"
                   -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
endfunction()
