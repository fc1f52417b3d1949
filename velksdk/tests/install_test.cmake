# Installs the velksdk component into a fresh prefix and imports every module of the package from
# there with only PYTHONPATH set: the modules find libvelksdk through their RUNPATH.
#   -DBUILD_DIR=<the tree's build folder> -DWORK=<scratch folder> -DPYTHON=<interpreter>
#   -DMODULES=<module names, ;-separated>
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
set(site "${prefix}/lib/python3/dist-packages")
set(code "import importlib, os\nlib = os.path.realpath('${prefix}/lib/libvelksdk.so')\n")
foreach(mod IN LISTS MODULES)
  string(APPEND code "m = importlib.import_module('velksdk.${mod}')\n")
  string(APPEND code "assert m.__file__.startswith('${site}/velksdk/'), m.__file__\n")
endforeach()
list(LENGTH MODULES n)
string(APPEND code "maps = open('/proc/self/maps').read()\nassert lib in maps, 'libvelksdk not from the prefix'\nprint('imported ${n}')\n")
run(env -i "PYTHONPATH=${site}" "${PYTHON}" -c "${code}")
if(NOT out MATCHES "imported ${n}")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()
