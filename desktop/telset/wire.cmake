# The telephone-set channel's wire layer and the classification of the
# server's replies on it.
add_library(vqdc_telset_wire STATIC telset_wire.cpp reply_status.cpp telset_wire.h reply_status.h)
target_include_directories(vqdc_telset_wire PUBLIC ${VQ_SOURCE_ROOT}/desktop)
target_link_libraries(vqdc_telset_wire PUBLIC vqdc_session vqimap_guard vqimap_common platform_core)

