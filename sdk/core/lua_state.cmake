# The Lua state of a device context, with the SDK's Lua libraries.
add_library(velk_core_lua STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/lua_state.cpp)
target_link_libraries(velk_core_lua PUBLIC velk_core_headers velk_lua_bind
  PRIVATE velk_lua_core velk_usb_lua velk_vendor_lua velk_logging)

if(VELK_BUILD_TESTS AND TARGET velk_emu_firmware)
  velk_add_gtest(velk_core_lua_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/lua_state_test.cpp
    LIBS velk_core_lua velk_usb_lua velk_vendor_lua velk_lua_core velk_emu_firmware velk_logging UMOCKDEV LABELS tsan)
  target_compile_definitions(velk_core_lua_tests PRIVATE
    VELK_CORE_LUA_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/lua_state_scripts")
endif()
