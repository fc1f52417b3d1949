# The data pipeline, its steps, the bin writers and their tests (included by CMakeLists.txt).
find_package(absl REQUIRED)
find_path(READERWRITERQUEUE_INCLUDE_DIR readerwriterqueue/readerwritercircularbuffer.h REQUIRED)

target_sources(velk_toapipeline PRIVATE
  src/pipeline/bin_writer.cpp
  src/pipeline/steps.cpp
  src/pipeline/data_pipeline.cpp)
target_include_directories(velk_toapipeline SYSTEM PUBLIC ${READERWRITERQUEUE_INCLUDE_DIR})
target_link_libraries(velk_toapipeline PUBLIC absl::flat_hash_map)

if(VELK_BUILD_TESTS)
  set(pipeline_test_sources
    tests/pipeline/blocking_queue_test.cpp
    tests/pipeline/bin_writer_test.cpp
    tests/pipeline/pipeline_test.cpp
    tests/pipeline/pipeline_truth_test.cpp)
  set(pipeline_test_libs velk_toapipeline velk_streamgen)
  velk_add_gtest(velk_toapipeline_pipeline_tests SOURCES ${pipeline_test_sources} LIBS ${pipeline_test_libs})
endif()
