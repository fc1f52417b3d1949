# Installs the SDK and its emulator component into a fresh prefix, builds the examples against that
# install through pkg-config and runs them under the installed launcher with a clean environment,
# in the installed emulator folder: the emulator needs nothing of the build or source tree. The
# Timepix2 frame taken back shows the hit map's picture where it is (orientation included). The
# Timepix3 demo, a run of several acquisitions, is left to make demo.
#   -DBUILD_DIR=<build folder> -DWORK=<scratch folder> -DEXAMPLES=<examples sources>
#   -DPGM_CHECK=<velk_emu_pgm_check> -DSANITIZE=<VELK_SANITIZE> -DSANITIZE_LINK_FLAGS=<link flags>
#   -DC_COMPILER=<compiler>
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
set(emu_dir "${prefix}/share/velksdk/emulator")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY "${emu_dir}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
function(expect text)
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "'${text}' not in the output:\n${out}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${emu_dir}")
foreach(component velksdk emulator)
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --component ${component} --prefix "${prefix}")
endforeach()
foreach(file bin/velk-emu-run lib/velksdk/libumockdev-preload.so.0 share/velksdk/emulator/H07-W0012.xml
        share/velksdk/emulator/f-shape.pgm)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The launcher loads the preload installed beside it; the library has nothing of the emulator.
run(readelf -d "${prefix}/bin/velk-emu-run")
# (a sanitized build's runtime folder may come first, the build tree never)
expect("$ORIGIN/../lib/velksdk]")
string(FIND "${out}" "${BUILD_DIR}" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the installed launcher's runpath names the build tree:\n${out}")
endif()
run(readelf -d "${prefix}/lib/libvelksdk.so")
if(out MATCHES "umockdev")
  message(FATAL_ERROR "libvelksdk links umockdev:\n${out}")
endif()

set(flags "")
set(link_flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
  set(link_flags "${SANITIZE_LINK_FLAGS}")
endif()
run(env -u CMAKE_PREFIX_PATH "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig"
    ${CMAKE_COMMAND} -S "${EXAMPLES}" -B "${WORK}/examples" -G Ninja "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}")
run(${CMAKE_COMMAND} --build "${WORK}/examples")

set(clean env -i PATH=/usr/bin:/bin)
if(DEFINED ENV{ASAN_OPTIONS})
  list(APPEND clean "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}")
endif()
if(DEFINED ENV{UBSAN_OPTIONS})
  list(APPEND clean "UBSAN_OPTIONS=$ENV{UBSAN_OPTIONS}")
endif()
set(launch ${clean} "${prefix}/bin/velk-emu-run")
set(hit_map --hit-map "${emu_dir}/f-shape.pgm")

# The program runs with the installed preload.
run(${launch} --board vorn -- sh -c "echo $LD_PRELOAD")
expect("/lib/velksdk/libumockdev-preload.so.0")
run(${launch} --board halvex-tpx3 --boards 2 -- "${WORK}/examples/list_boards")
expect("2 board(s)")
expect("usb:sn:EMU00002")
run(${launch} --board vorn -- "${WORK}/examples/board_status")
expect("monitor(s)")
expect("bias source(s)")
run(${launch} --board vorn ${hit_map} -- "${WORK}/examples/tpx2_frame" "${WORK}/frame.pgm")
run("${PGM_CHECK}" "${emu_dir}/f-shape.pgm" "${WORK}/frame.pgm" --bright-all)
