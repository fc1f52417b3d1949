# Read-out boards of each identity the SDK knows, with their item tables and the FX3 boot loader.
target_sources(velk_emu_firmware PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/boards/readout_board.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/boards/board_items.cpp)
target_link_libraries(velk_emu_firmware PUBLIC velk_fw_stand_in)
