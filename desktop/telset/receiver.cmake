# The channel's receiver thread and the dispatcher of the server's replies;
# fetch replies go to the message fetch reader (fetch.cmake).
target_sources(vqdc_telset PRIVATE telset_receiver.cpp)
target_link_libraries(vqdc_telset PUBLIC vqdc_telset_wire)

vq_add_gtest(vqdc_telset_receiver_test
  SOURCES tests/telset_receiver_test.cpp
  LIBS vqdc_telset)
