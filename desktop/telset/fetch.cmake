# The message fetch: the commands and waits of a download on the UI thread
# and the reader of the fetch literal that the receiver hands replies to.
target_sources(vqdc_telset PRIVATE telset_fetch.cpp)

if(VQ_TESTS)
  # Downloads from the scripted server through the channel and the real
  # receiver thread.
  vq_add_gtest(vqdc_telset_fetch_test COST 20
    SOURCES tests/fetch_test.cpp
    LIBS vqdc_telset vqdc_computer vq_test_servers)
endif()
