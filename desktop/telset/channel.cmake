# The telephone-set channel's login, start and stop on the mail session's
# connection, and the short tests of what the receiver has signalled.
target_sources(vqdc_telset PRIVATE telset_channel.cpp)
target_link_libraries(vqdc_telset PUBLIC vqdc_session vqdc_mail_util vqimap)

if(VQ_TESTS)
  # Against the scripted server, with a stand-in receiver thread.
  vq_add_gtest(vqdc_telset_channel_test COST 15
    SOURCES tests/channel_test.cpp tests/receiver_fake.cpp
    LIBS vqdc_telset vq_test_servers)
endif()
if(VQ_TESTS)
  # The channel with the real receiver thread and dispatcher.
  vq_add_gtest(vqdc_telset_channel_receiver_test
    SOURCES tests/channel_receiver_test.cpp
    LIBS vqdc_telset vq_test_servers)
  # Cyrus and Courier where tools/imap-peers.sh has unpacked them.
  target_compile_definitions(vqdc_telset_channel_receiver_test PRIVATE
    VQ_IMAP_PEERS_SCRIPT="${VQ_SOURCE_ROOT}/tools/imap-peers.sh" VQ_IMAP_PEERS_DIR="${CMAKE_BINARY_DIR}/imap-peers"
    VQ_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
