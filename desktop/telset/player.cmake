# The player of the telephone path, over one Telset. Its own library: the
# dialog's player factory links it, the Telset's own pieces never need it.
add_library(vqdc_telset_player STATIC telset_player.cpp telset_player.h)
target_link_libraries(vqdc_telset_player PUBLIC vqdc_telset vqdc_player platform_core platform_ui vqtrace)

# The player over a stand-in for the Telset members that talk to the server.
vq_add_gtest(vqdc_telset_player_test
  SOURCES tests/telset_player_test.cpp tests/player_telset_fake.cpp
  LIBS vqdc_telset_player)
