# Every dependency comes from Debian's packages (scripts/install-deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)

if(VELK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
  find_library(UMOCKDEV_PRELOAD NAMES umockdev-preload libumockdev-preload.so.0 REQUIRED)
endif()
if(VELK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  if(NOT UMOCKDEV_FOUND)
    pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
    find_library(UMOCKDEV_PRELOAD NAMES umockdev-preload libumockdev-preload.so.0 REQUIRED)
  endif()
endif()

# Further libraries are found by the components that use them:
#   TBB (find_package(TBB)), Lua 5.4 (pkg lua5.4), toml++ (pkg tomlplusplus), yaml-cpp, pugixml,
#   Boost headers, Abseil (find_package(absl)), readerwriterqueue (header only).
