# velk_add_gtest(<name> SOURCES <src>... [LIBS <lib>...] [UMOCKDEV] [LABELS <label>...])
# One GoogleTest binary per component; each test case becomes a ctest test.
# UMOCKDEV links the umockdev preload first, so the test process emulates /dev and /sys itself.
function(velk_add_gtest name)
  cmake_parse_arguments(ARG "UMOCKDEV" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_UMOCKDEV)
    # One item, so CMake never splits or reorders the pair around the preload.
    target_link_libraries(${name} PRIVATE "-Wl,--push-state,--no-as-needed,${UMOCKDEV_PRELOAD},--pop-state")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velk_log_testing GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(ARG_UMOCKDEV)
    list(APPEND labels emulator)
  endif()
  # Labels go on the directory (one test binary per component folder): a list passed through
  # gtest_discover_tests' PROPERTIES would be flattened.
  if(labels)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${labels})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# velk_add_bench(<name> SOURCES <src>... [LIBS <lib>...] [UMOCKDEV])
function(velk_add_bench name)
  cmake_parse_arguments(ARG "UMOCKDEV" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_UMOCKDEV)
    # One item, so CMake never splits or reorders the pair around the preload.
    target_link_libraries(${name} PRIVATE "-Wl,--push-state,--no-as-needed,${UMOCKDEV_PRELOAD},--pop-state")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY VELK_BENCHMARKS ${name})
endfunction()

# velk_add_fuzzer(<name> SOURCES <src>... [LIBS <lib>...] [DEFINITIONS <def>...]
#                 [SEEDS <dir>...] [ARGS <libFuzzer option>...])
# Builds a libFuzzer executable and writes its manifest to ${CMAKE_BINARY_DIR}/fuzz-targets/<name>.txt:
# one line "binary <path>", a line "seed <dir>" per seed corpus folder and "arg <option>" per option.
function(velk_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS;SEEDS;ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set(manifest "binary $<TARGET_FILE:${name}>\n")
  foreach(seed IN LISTS ARG_SEEDS)
    string(APPEND manifest "seed ${seed}\n")
  endforeach()
  foreach(option IN LISTS ARG_ARGS)
    string(APPEND manifest "arg ${option}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}.txt CONTENT "${manifest}")
  set_property(GLOBAL APPEND PROPERTY VELK_FUZZERS ${name})
endfunction()
