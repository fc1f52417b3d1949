# Installs the velksdk component into a fresh prefix and imports every module of the package from
# there with only PYTHONPATH set: the modules find libvelksdk through their RUNPATH. Then builds a
# compiled consumer (install_consumer.pyx) against the installed package and headers alone, and
# drives a controller of the package through the _Holdane it made.
#   -DBUILD_DIR=<the tree's build folder> -DWORK=<scratch folder> -DPYTHON=<interpreter>
#   -DMODULES=<module names, ;-separated> -DCYTHON=<cython3> -DCXX=<C++ compiler>
#   -DPYTHON_INCLUDE=<the interpreter's include folders> -DCONSUMER=<the consumer's .pyx>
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

# The consumer: its cimports are found in the installed package only.
foreach(pxd velksdk_c _holdane _utils drovane _tessiv _pellory _halbrin)
  if(NOT EXISTS "${site}/velksdk/${pxd}.pxd")
    message(FATAL_ERROR "${pxd}.pxd is not installed")
  endif()
endforeach()
set(consumer "${WORK}/consumer")
file(MAKE_DIRECTORY "${consumer}")
configure_file("${CONSUMER}" "${consumer}/layer.pyx" COPYONLY)
run(env -i "PATH=$ENV{PATH}" ${CYTHON} --cplus -3 -I "${site}" -o "${consumer}/layer.cpp" "${consumer}/layer.pyx")
run("${PYTHON}" -c "import sysconfig\nprint(sysconfig.get_config_var('EXT_SUFFIX'), end='')")
set(module "${consumer}/layer${out}")
set(includes)
foreach(dir IN LISTS PYTHON_INCLUDE)
  list(APPEND includes "-I${dir}")
endforeach()
run("${CXX}" -std=c++20 -shared -fPIC -O1 ${includes} "-I${prefix}/include" "${consumer}/layer.cpp" -o "${module}"
    "-L${prefix}/lib" -lvelksdk "-Wl,-rpath,${prefix}/lib")
set(code [=[
from velksdk._holdane import _Holdane
from velksdk._utils import VelksdkError
from velksdk.voltrane import BiasInfo, Voltrane
import layer
dev = layer.Layer("usb:sn:NONE0001")
assert type(dev.holder) is _Holdane
try:
    Voltrane(0, BiasInfo(0.0, 1.0), dev.holder).get_desired()
except VelksdkError as e:
    # A live context without an opened device (a null handle would give -22).
    assert e.status == -19, e.status
    print("consumer", e)
]=])
run(env -i "PYTHONPATH=${site}:${consumer}" "${PYTHON}" -c "${code}")
if(NOT out MATCHES "consumer Voltrane 0: Failed to get the desired value.")
  message(FATAL_ERROR "unexpected output of the consumer: ${out}")
endif()
