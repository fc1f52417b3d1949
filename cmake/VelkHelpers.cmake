# velk_add_gtest(<name> SOURCES <src>... [LIBS <lib>...] [UMOCKDEV] [LABELS <label>...]
#                [GROUPS "<Suite>[,<Suite>...]=[<label>[,<label>...]]"...])
# One GoogleTest binary; each test case becomes a ctest test. Every test binary links the test
# support. UMOCKDEV links the umockdev preload first, so the test process emulates /dev and /sys
# itself.
# Labels are set per test: the tests of a GROUPS entry's suites carry that entry's labels (none when
# the list after '=' is empty), every other test carries LABELS. The labels in use:
#   emulator  the test drives umockdev (plugs emulated devices)
#   tsan      the test runs concurrent code that ThreadSanitizer can follow
#   soak      a long run of a whole data path (shortened under the sanitizers)
function(velk_add_gtest name)
  cmake_parse_arguments(ARG "UMOCKDEV" "" "SOURCES;LIBS;LABELS;GROUPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_UMOCKDEV)
    target_link_libraries(${name} PRIVATE velk_umockdev_preload)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velk_test_support GTest::gtest GTest::gmock GTest::gtest_main)

  set(index 0)
  set(grouped "")
  foreach(group IN LISTS ARG_GROUPS)
    if(NOT group MATCHES "^([A-Za-z0-9_,]+)=([a-z,]*)$")
      message(FATAL_ERROR "velk_add_gtest(${name}): GROUPS entry '${group}' is not 'Suite,...=label,...'")
    endif()
    string(REPLACE "," ";" suites "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" labels "${CMAKE_MATCH_2}")
    set(filter "")
    foreach(suite IN LISTS suites)
      # Plain, typed and parameterised suites.
      list(APPEND filter "${suite}.*" "${suite}/*" "*/${suite}.*")
    endforeach()
    list(APPEND grouped ${filter})
    list(JOIN filter ":" filter)
    _velk_discover_tests(${name} ${index} "${filter}" "${labels}")
    math(EXPR index "${index} + 1")
  endforeach()
  if(grouped)
    list(JOIN grouped ":" rest)
    set(rest "-${rest}")
  else()
    set(rest "")
  endif()
  _velk_discover_tests(${name} ${index} "${rest}" "${ARG_LABELS}")
endfunction()

# One discovery of the binary's tests that pass the filter; a script run after the discovery gives
# each discovered test the labels (a list passed through gtest_discover_tests' PROPERTIES would be
# flattened).
function(_velk_discover_tests name index filter labels)
  set(list_var "${name}_${index}_TESTS")
  gtest_discover_tests(${name}
    TEST_FILTER "${filter}"
    TEST_LIST ${list_var}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  if(labels)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_${index}_labels.cmake")
    file(WRITE "${script}"
      "foreach(test IN LISTS ${list_var})\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# velk_add_bench(<name> SOURCES <src>... [LIBS <lib>...] [UMOCKDEV])
function(velk_add_bench name)
  cmake_parse_arguments(ARG "UMOCKDEV" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_UMOCKDEV)
    target_link_libraries(${name} PRIVATE velk_umockdev_preload)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY VELK_BENCHMARKS ${name})
endfunction()

# velk_add_fuzzer(<name> SOURCES <src>... [LIBS <lib>...] [DEFINITIONS <def>...]
#                 [SEEDS <dir>...] [ARGS <libFuzzer option>...])
# Builds a libFuzzer executable (with the fuzz targets' checks, velk/fuzz/check.hpp) and writes its manifest to ${CMAKE_BINARY_DIR}/fuzz-targets/<name>.txt:
# one line "binary <path>", a line "seed <dir>" per seed corpus folder and "arg <option>" per option.
function(velk_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS;SEEDS;ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velk_fuzz_support)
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

# velk_check_folders(<dir>...): each folder of the project's own sources a CMake file names (headers,
# scripts, data) must exist; a missing one fails the configure step with its name.
function(velk_check_folders)
  foreach(dir IN LISTS ARGN)
    if(NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "Source folder missing: ${dir}")
    endif()
  endforeach()
endfunction()

# velk_include_directories(<target> <scope> <dir>...): target_include_directories for the project's
# own folders, each checked by velk_check_folders.
function(velk_include_directories target)
  foreach(arg IN LISTS ARGN)
    if(NOT arg MATCHES "^(PUBLIC|PRIVATE|INTERFACE|SYSTEM|BEFORE|AFTER)$")
      velk_check_folders("${arg}")
    endif()
  endforeach()
  target_include_directories(${target} ${ARGN})
endfunction()
