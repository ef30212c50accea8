# The telephone-set channel's wire layer and the classification of the
# server's replies on it.
add_library(vqdc_telset_wire STATIC telset_wire.cpp reply_status.cpp wire/include/telset/telset_wire.h reply_status.h)
target_include_directories(vqdc_telset_wire PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/wire/include)
target_link_libraries(vqdc_telset_wire PUBLIC vqdc_session vqimap_guard vqimap_common platform_core)

if(VQ_TESTS)
  vq_add_gtest(vqdc_telset_wire_test
    SOURCES tests/reply_status_test.cpp tests/telset_wire_test.cpp
    LIBS vqdc_telset_wire)
  # The channel on a logged-on session's own connection.
  vq_add_gtest(vqdc_telset_wire_session_test
    SOURCES tests/wire_session_test.cpp
    LIBS vqdc_telset_wire vq_test_servers)
  # Their helpers name the Telset's constants, not its code.
  foreach(t vqdc_telset_wire_test vqdc_telset_wire_session_test)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endforeach()
endif()
