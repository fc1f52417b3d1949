# Emulated power side of the boards: power trees, temperature loop, bias source, board EEPROM,
# board monitors.
target_sources(velk_emu_firmware PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/power/power_tree.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/power/eeprom.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/power/power_board.cpp)

if(VELK_BUILD_TESTS AND TARGET velk_vendor)
  velk_add_gtest(velk_emu_power_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/power/power_test.cpp
    LIBS velk_emu_firmware velk_vendor velk_usb velk_logging
    UMOCKDEV LABELS tsan)
  target_include_directories(velk_emu_power_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/power)
endif()
