# The message fetch: the commands and waits of a download on the UI thread
# and the reader of the fetch literal that the receiver hands replies to.
target_sources(vqdc_telset PRIVATE telset_fetch.cpp)

