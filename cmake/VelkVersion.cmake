# The SDK's one version, from the top-level project(VERSION): the target velk_version gives the
# generated header velk/version_numbers.h (C and C++) to the library's sources and to the tests.
set(VELK_VERSION_DIR ${CMAKE_BINARY_DIR}/generated/version)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version_numbers.h.in ${VELK_VERSION_DIR}/velk/version_numbers.h @ONLY)
add_library(velk_version INTERFACE)
target_include_directories(velk_version INTERFACE ${VELK_VERSION_DIR})
