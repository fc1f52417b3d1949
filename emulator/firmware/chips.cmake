# Emulated Timepix chips: DACs with DAC_OUT, modes, polarity, identity, pixel matrix and read-back.
target_sources(velk_emu_firmware PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/chips/timepix_chip.cpp)

if(VELK_BUILD_TESTS AND TARGET velk_vendor)
  velk_add_gtest(velk_emu_chips_tests
    SOURCES tests/chips/chips_emu_test.cpp
    LIBS velk_emu_firmware velk_vendor velk_usb velk_logging
    UMOCKDEV LABELS tsan)
endif()
