# Flash memories and the back-end / front-end registers of the emulated boards.
target_sources(velk_emu_firmware PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/flash/spi_nor_flash.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/flash/command_flash.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/flash/registers.cpp)

if(VELK_BUILD_TESTS)
  velk_add_gtest(velk_emu_flash_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/flash/flash_models_test.cpp
    LIBS velk_emu_firmware)
endif()
