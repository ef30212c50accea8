# The channel's receiver thread and the dispatcher of the server's replies.
# The message fetch reader it hands fetch replies to comes with the fetch;
# the tests stand in for it.
target_sources(vqdc_telset PRIVATE telset_receiver.cpp)
target_link_libraries(vqdc_telset PUBLIC vqdc_telset_wire)

vq_add_gtest(vqdc_telset_receiver_test
  SOURCES tests/telset_receiver_test.cpp tests/fetch_fake.cpp
  LIBS vqdc_telset)
