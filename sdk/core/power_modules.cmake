# Device modules of the power family: temperature control, bias control, the board EEPROM,
# monitor control, and the power units with their embedded Lua power scripts.
if(NOT TARGET velk_core_device)
  message(STATUS "velk power modules: the device core is not there yet, left out")
  return()
endif()

add_library(velk_core_power STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/modules/temperature.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/modules/bias.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/modules/eeprom.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/modules/monitor_control.cpp)
target_link_libraries(velk_core_power PUBLIC velk_core_device velk_vendor PRIVATE velk_logging fmt::fmt)

# The power units and the scripts they run, embedded at build time.
set(VELK_POWER_SCRIPTS power_hlvx.lua power_tavin.lua power_orvid.lua power_vorn.lua power_brask.lua)
set(VELK_POWER_SCRIPT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/lua_scripts)
set(VELK_POWER_SCRIPT_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/lua_scripts/embedded_power_scripts.cpp)
list(TRANSFORM VELK_POWER_SCRIPTS PREPEND ${VELK_POWER_SCRIPT_DIR}/ OUTPUT_VARIABLE velk_power_script_files)
string(REPLACE ";" "," velk_power_script_list "${VELK_POWER_SCRIPTS}")
add_custom_command(
  OUTPUT ${VELK_POWER_SCRIPT_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DSCRIPT_DIR=${VELK_POWER_SCRIPT_DIR} "-DSCRIPTS=${velk_power_script_list}"
          -DOUTPUT=${VELK_POWER_SCRIPT_SOURCE} -P ${VELK_POWER_SCRIPT_DIR}/embed.cmake
  DEPENDS ${velk_power_script_files} ${VELK_POWER_SCRIPT_DIR}/embed.cmake
  COMMENT "Embedding the Lua power scripts"
  VERBATIM)
if(TARGET velk_core_lua)
  target_sources(velk_core_power PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/modules/power.cpp ${VELK_POWER_SCRIPT_SOURCE})
  target_link_libraries(velk_core_power PUBLIC velk_core_lua)
else()
  message(STATUS "velk power modules: the Lua state is not there yet, the power units are left out")
endif()

if(VELK_BUILD_TESTS AND TARGET velk_emu_firmware)
  set(velk_core_power_test_sources ${CMAKE_CURRENT_SOURCE_DIR}/tests/power_modules/modules_test.cpp)
  set(velk_core_power_test_libs velk_core_power velk_emu_firmware velk_logging)
  if(TARGET velk_core_lua AND TARGET velk_vendor_lua)
    list(APPEND velk_core_power_test_sources
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/power_modules/power_unit_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/power_modules/power_scripts_test.cpp)
    list(APPEND velk_core_power_test_libs velk_vendor_lua velk_lua_core)
  endif()
  velk_add_gtest(velk_core_power_tests
    SOURCES ${velk_core_power_test_sources}
    LIBS ${velk_core_power_test_libs}
    UMOCKDEV LABELS tsan)
  target_include_directories(velk_core_power_tests PRIVATE ${PROJECT_SOURCE_DIR}/emulator/firmware/tests/power)
endif()
