# Builds the C guide's code into one program: the fenced ```c blocks of the page, in order, are one
# C11 translation unit, compiled with warnings as errors against the source tree's public headers
# and linked against the library.
#   -DGUIDE=<docs/c-interface.md> -DOUT=<program to write> -DINCLUDE=<public header folder>
#   -DLIBRARY=<libvelksdk.so> -DC_COMPILER=<compiler> -DSANITIZE=<VELK_SANITIZE>
#   -DSANITIZE_LINK_FLAGS=<link flags>
file(STRINGS "${GUIDE}" lines)
set(source "")
set(inside FALSE)
set(blocks 0)
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(NOT inside AND line MATCHES "^```c[ \t]*$")
    set(inside TRUE)
    math(EXPR blocks "${blocks} + 1")
    # Errors name the page's own lines.
    string(APPEND source "#line ${number} \"${GUIDE}\"\n")
  elseif(inside AND line MATCHES "^```[ \t]*$")
    set(inside FALSE)
  elseif(inside)
    string(APPEND source "${line}\n")
  endif()
endforeach()
if(inside)
  message(FATAL_ERROR "${GUIDE}: a ```c block is not closed")
endif()
if(blocks EQUAL 0)
  message(FATAL_ERROR "${GUIDE}: no ```c block")
endif()
file(WRITE "${OUT}.c" "${source}")

set(flags "")
if(SANITIZE)
  separate_arguments(flags UNIX_COMMAND "-fsanitize=${SANITIZE} ${SANITIZE_LINK_FLAGS}")
endif()
get_filename_component(libdir "${LIBRARY}" DIRECTORY)
execute_process(
  COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -Werror -pedantic -Wstrict-prototypes ${flags}
          "-I${INCLUDE}" "${OUT}.c" -o "${OUT}" "${LIBRARY}" "-Wl,-rpath,${libdir}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the code of ${GUIDE} does not compile (${rc}):\n${out}\n${err}")
endif()
message(STATUS "${blocks} blocks of ${GUIDE} compiled into ${OUT}")
