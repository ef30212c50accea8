# The Telset's set-up and call control, its play thread and the transport
# commands: everything the object does on the call.
target_sources(vqdc_telset PRIVATE telset_control.cpp telset_play.cpp telset_transport.cpp)

# The play thread on its own.
vq_add_gtest(vqdc_telset_play_test
  SOURCES tests/play_thread_test.cpp
  LIBS vqdc_telset)

if(VQ_TESTS)
  # The commands against the scripted server through the real receiver.
  vq_add_gtest(vqdc_telset_control_test COST 15
    SOURCES tests/control_test.cpp tests/transport_test.cpp
    LIBS vqdc_telset vq_test_servers)
  # The set-up, with the channel logged on through the mail session.
  vq_add_gtest(vqdc_telset_init_test
    SOURCES tests/init_test.cpp
    LIBS vqdc_telset vq_test_servers)
endif()
