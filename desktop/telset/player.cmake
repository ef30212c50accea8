# The player of the telephone path, over one Telset. Its own library: the
# dialog's player factory links it, the Telset's own pieces never need it.
add_library(vqdc_telset_player STATIC telset_player.cpp player/include/telset/telset_player.h)
target_include_directories(vqdc_telset_player PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/player/include)
target_link_libraries(vqdc_telset_player PUBLIC vqdc_telset vqdc_player platform_core platform_ui vqtrace)

if(VQ_TESTS)
  # The player's mapping over a scripted double of the Telset's server-facing
  # members: the player and the Telset object's own library hold neither the
  # call control, transport nor fetch that the double replaces.
  vq_add_gtest(vqdc_telset_player_test
    SOURCES tests/telset_player_test.cpp tests/player_telset_fake.cpp
    LIBS vqdc_telset_player)
endif()
