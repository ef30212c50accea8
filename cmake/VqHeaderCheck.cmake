# vq_header_check(<name> HEADERS <absolute paths> LIBS <targets>): an object
# library built with everything else that compiles each header as a
# translation unit of its own, so a header that needs something it does not
# include fails the build. LIBS give the include roots and options the
# headers may rely on. A CTest test of the same name builds it again.
include_guard(GLOBAL)

function(vq_header_check name)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS" ${ARGN})
  set(sources)
  foreach(header ${A_HEADERS})
    file(RELATIVE_PATH rel ${VQ_SOURCE_ROOT} ${header})
    string(MAKE_C_IDENTIFIER "${rel}" id)
    set(tu ${CMAKE_BINARY_DIR}/${name}/${id}.cpp)
    set(content "#include \"${header}\"\n")
    if(EXISTS ${tu})
      file(READ ${tu} old)
    else()
      set(old "")
    endif()
    if(NOT old STREQUAL content)
      file(WRITE ${tu} "${content}")
    endif()
    list(APPEND sources ${tu})
  endforeach()
  add_library(${name} OBJECT ${sources})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(VQ_TESTS)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name})
  endif()
endfunction()
