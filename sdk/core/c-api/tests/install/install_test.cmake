# Installs the velksdk component into a fresh prefix, builds the consumer against it twice (the
# CMake package, and pkg-config with the compiler), and runs both with no environment set: the
# library is found through the programs' RUNPATH.
#   -DBUILD_DIR=<the tree's build folder> -DWORK=<scratch folder> -DCONSUMER=<consumer sources>
#   -DSANITIZE=<VELK_SANITIZE> -DSANITIZE_LINK_FLAGS=<link flags> -DC_COMPILER=<compiler> -DVERSION=<the project's version>
# The library's file name and soname, velksdk.pc, the CMake package and velksdk_version_get all give
# the project's version.
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --component velksdk --prefix "${prefix}")

foreach(file lib/libvelksdk.so include/velksdk/velksdk.h include/velksdk/context.h lib/pkgconfig/velksdk.pc
        lib/cmake/velksdk/velksdkConfig.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
if(NOT EXISTS "${prefix}/lib/libvelksdk.so.${VERSION}")
  message(FATAL_ERROR "not installed: lib/libvelksdk.so.${VERSION}")
endif()
run(readelf -d "${prefix}/lib/libvelksdk.so.${VERSION}")
if(NOT out MATCHES "Library soname: \\[libvelksdk\\.so\\.${major}\\]")
  message(FATAL_ERROR "the library's soname is not libvelksdk.so.${major}:\n${out}")
endif()
if(EXISTS "${prefix}/include/velksdk/internal")
  message(FATAL_ERROR "the internal headers were installed")
endif()

set(flags "")
set(link_flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
  set(link_flags "${SANITIZE_LINK_FLAGS}")
endif()

# The CMake package.
run(${CMAKE_COMMAND} -S "${CONSUMER}" -B "${WORK}/cmake-build" -G Ninja "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DVELKSDK_EXPECTED_VERSION=${VERSION}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}")
run(${CMAKE_COMMAND} --build "${WORK}/cmake-build")
run(env -i "${WORK}/cmake-build/consumer")
if(NOT out STREQUAL "consumer ${VERSION}\n")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()

# pkg-config.
run(env "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig" pkg-config --modversion velksdk)
if(NOT out STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "velksdk.pc gives the version ${out}")
endif()
run(env "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig" pkg-config --cflags --libs velksdk)
string(STRIP "${out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(env "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig" pkg-config --variable=libdir velksdk)
string(STRIP "${out}" libdir)
if(NOT libdir STREQUAL "${prefix}/lib")
  message(FATAL_ERROR "velksdk.pc names the libdir ${libdir}")
endif()
separate_arguments(sanitize_flags UNIX_COMMAND "${flags} ${link_flags}")
run(${C_COMPILER} -std=c11 ${sanitize_flags} "${CONSUMER}/consumer.c" -o "${WORK}/pc-consumer" ${pc_flags}
    "-Wl,-rpath,${libdir}")
run(env -i "${WORK}/pc-consumer")
if(NOT out STREQUAL "consumer ${VERSION}\n")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()

run(readelf -d "${WORK}/cmake-build/consumer")
if(NOT out MATCHES "RUNPATH")
  message(FATAL_ERROR "the consumer has no RUNPATH:\n${out}")
endif()
