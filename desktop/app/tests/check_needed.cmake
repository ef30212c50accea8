# The program names every library it links in its dynamic section, so a
# missing one stops it before it starts.
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
foreach(lib VQCRED KZxcd kzss_e95 vqobjclt)
  if(NOT text MATCHES "\\(NEEDED\\)[^\n]*\\[lib${lib}\\.so")
    message(FATAL_ERROR "${PROGRAM} does not need lib${lib}")
  endif()
endforeach()
