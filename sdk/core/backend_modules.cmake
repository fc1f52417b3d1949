# Back-end and front-end modules, their trigger objects, and the flash memories.
add_library(velk_core_backend STATIC
  src/modules/flash_mem.cpp
  src/modules/flash_s25fl128s.cpp
  src/modules/flash_s25fs128s.cpp
  src/modules/backend.cpp
  src/modules/frontend.cpp
  src/triggers/triggers.cpp)
target_link_libraries(velk_core_backend
  PUBLIC velk_core_device velk_core_headers velk_usb velk_vendor velk_common
  PRIVATE velk_logging fmt::fmt)

if(VELK_BUILD_TESTS AND TARGET velk_emu_firmware)
  set(velk_vendor_fixture_dir ${CMAKE_CURRENT_SOURCE_DIR}/../vendor-commands/tests)
  set(velk_backend_test_sources ${velk_vendor_fixture_dir}/vendor_fixture.cpp)
  foreach(t flash_mem spi_flash command_flash backend frontend)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/backend_modules/${t}_test.cpp)
      list(APPEND velk_backend_test_sources tests/backend_modules/${t}_test.cpp)
    endif()
  endforeach()
  velk_add_gtest(velk_core_backend_tests
    SOURCES ${velk_backend_test_sources}
    LIBS velk_core_backend velk_emu_firmware velk_logging
    UMOCKDEV LABELS tsan)
  target_include_directories(velk_core_backend_tests PRIVATE ${velk_vendor_fixture_dir})
endif()
