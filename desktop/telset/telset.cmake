# The Telset object and the state its sessions, the receiver and the play
# threads share. It talks to the server through the channel's wire layer;
# the members of the call control and the play thread come from their own
# sources. The tests stand in for the message fetch reader the receiver
# hands fetch replies to.
add_library(vqdc_telset STATIC telset.cpp)
target_include_directories(vqdc_telset PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(vqdc_telset PUBLIC vqdc_telset_wire mmheader vqdc_player vqdc_common vqtrace platform_ui)

vq_add_gtest(vqdc_telset_test SOURCES tests/telset_test.cpp
             LIBS vqdc_telset)
