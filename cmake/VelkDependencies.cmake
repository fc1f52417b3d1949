# Every dependency comes from Debian's packages (scripts/install-deps.sh installs them). Each is
# required: a missing one fails the configure step with its name.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The product.
find_package(fmt REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(yaml-cpp REQUIRED)
find_package(pugixml REQUIRED)
find_package(TBB REQUIRED)
find_package(Boost REQUIRED)
find_package(absl REQUIRED)

# readerwriterqueue is header only and ships no CMake package.
find_path(READERWRITERQUEUE_INCLUDE_DIR readerwriterqueue/readerwritercircularbuffer.h)
if(NOT READERWRITERQUEUE_INCLUDE_DIR)
  message(FATAL_ERROR "readerwriterqueue not found (Debian: libreaderwriterqueue-dev)")
endif()
add_library(readerwriterqueue::readerwriterqueue INTERFACE IMPORTED)
target_include_directories(readerwriterqueue::readerwriterqueue SYSTEM INTERFACE ${READERWRITERQUEUE_INCLUDE_DIR})

# The emulator: umockdev, and its preload, linked first into every program that hosts emulated
# devices (one item, so CMake never splits or reorders the pair around the preload).
if(VELK_BUILD_EMULATOR)
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
  find_library(UMOCKDEV_PRELOAD NAMES umockdev-preload libumockdev-preload.so.0)
  if(NOT UMOCKDEV_PRELOAD)
    message(FATAL_ERROR "The umockdev preload library was not found (Debian: libumockdev0)")
  endif()
  add_library(velk_umockdev_preload INTERFACE)
  target_link_libraries(velk_umockdev_preload INTERFACE "-Wl,--push-state,--no-as-needed,${UMOCKDEV_PRELOAD},--pop-state")
endif()

if(VELK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
