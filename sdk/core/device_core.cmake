# Device core: locator and device inspection, item sets, device model and module registry, the
# connection, USB-properties and AXI-Lite modules, and the device context.
add_library(velk_core_device STATIC
  src/locator.cpp
  src/items.cpp
  src/device_module.cpp
  src/modules/connection.cpp
  src/modules/usb_properties.cpp
  src/modules/axi_lite.cpp)
target_link_libraries(velk_core_device
  PUBLIC velk_core_headers velk_core_config velk_core_logger velk_usb velk_vendor velk_common
  PRIVATE velk_bootloader velk_core_images velk_logging fmt::fmt)

# The context owns the Lua state.
if(TARGET velk_core_lua)
  target_sources(velk_core_device PRIVATE src/context.cpp)
  target_link_libraries(velk_core_device PUBLIC velk_core_lua)
else()
  message(STATUS "velk device core: the Lua state is not there yet, the context is left out")
endif()

if(VELK_BUILD_TESTS AND TARGET velk_emu_firmware)
  set(velk_core_device_test_sources
    tests/device_core/support.cpp
    tests/device_core/locator_test.cpp
    tests/device_core/bootloader_test.cpp
    tests/device_core/inspect_test.cpp
    tests/device_core/items_test.cpp
    tests/device_core/device_model_test.cpp
    tests/device_core/modules_test.cpp)
  if(TARGET velk_core_lua)
    list(APPEND velk_core_device_test_sources tests/device_core/context_test.cpp)
  endif()
  velk_add_gtest(velk_core_device_tests
    SOURCES ${velk_core_device_test_sources}
    LIBS velk_core_device velk_bootloader velk_core_images velk_fw_stand_in velk_emu_firmware velk_logging
    UMOCKDEV LABELS tsan)
endif()
