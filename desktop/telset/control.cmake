# The Telset's set-up and call control, its play thread and the transport
# commands: everything the object does on the call.
target_sources(vqdc_telset PRIVATE telset_control.cpp telset_play.cpp telset_transport.cpp)
