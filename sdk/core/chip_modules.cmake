# Chip control: the Timepix2 and Timepix3 chip modules, their DAC modules and threshold controllers.
if(NOT TARGET velk_core_device OR NOT TARGET velk_config OR NOT TARGET velk_toapipeline)
  message(STATUS "velk chip modules: the device core, configuration or pixel configuration is missing")
  return()
endif()

add_library(velk_core_chips STATIC
  src/modules/timepix_dacs.cpp
  src/modules/threshold.cpp
  src/modules/timepix_chip.cpp)
target_link_libraries(velk_core_chips
  PUBLIC velk_core_device velk_config velk_toapipeline
  PRIVATE velk_vendor velk_usb velk_logging fmt::fmt)

if(VELK_BUILD_TESTS AND TARGET velk_emu_firmware)
  velk_add_gtest(velk_core_chips_tests UMOCKDEV
    SOURCES tests/chips/chips_test.cpp tests/chips/threshold_test.cpp
    LIBS velk_core_chips velk_emu_firmware velk_logging
    LABELS tsan)
  target_compile_definitions(velk_core_chips_tests PRIVATE
    VELK_CONFIG_FIXTURES="${PROJECT_SOURCE_DIR}/sdk/config-loader/tests/fixtures")
endif()
