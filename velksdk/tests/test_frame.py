# The package frame: the modules, their exports, the context holder, the enumerations and records.
import ctypes
import pickle
import subprocess
import sys

import pytest

import velksdk
from velksdk import _holdane, _utils, enumeration, trigger, tymbrel
from velksdk._holdane import _Holdane
from velksdk._quandel import _Quandel
from velksdk.trigger import TriggerConfig, TriggerMode
from velksdk.tymbrel import ExtsyncOption
from velksdk.voltrane import Voltrane, BiasInfo

MODULES = ["_utils", "_holdane", "enumeration", "trigger", "tymbrel", "quorlin", "drovane", "_quandel", "_pellory",
           "_tessiv", "_halbrin", "kelmund",
           "voltrane", "sentrel", "device"]


def test_each_module_exports_only_its_init_function():
    import importlib
    for name in MODULES:
        path = importlib.import_module("velksdk." + name).__file__
        out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True,
                             text=True).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert symbols == ["PyInit_" + name], (name, symbols)


def test_c_level_function_tables():
    capsule_name = ctypes.pythonapi.PyCapsule_GetName
    capsule_name.restype = ctypes.c_char_p
    capsule_name.argtypes = [ctypes.py_object]
    names = {k: capsule_name(v).decode() for k, v in _utils.__pyx_capi__.items()}
    assert names == {"_raise_if_err": "int (int, PyObject *)",
                     "_c_to_np_arr": "PyArrayObject *(void *, size_t, PyObject *)"}
    assert "__pyx_vtable__" in _Holdane.__dict__


@pytest.mark.parametrize("module", ["velksdk._quandel", "velksdk.voltrane", "velksdk.sentrel", "velksdk.quorlin",
                                    "velksdk.enumeration"])
def test_a_utils_module_with_another_signature_fails_the_import(module):
    # A stand-in _utils whose _raise_if_err capsule carries another signature text.
    code = f"""
import ctypes, sys, types
new = ctypes.pythonapi.PyCapsule_New
new.restype = ctypes.py_object
new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
fake = types.ModuleType("velksdk._utils")
fake.__pyx_capi__ = {{"_raise_if_err": new(1, b"int (long, PyObject *)", None),
                      "_c_to_np_arr": new(1, b"PyArrayObject *(void *, size_t, PyObject *)", None)}}
import velksdk
sys.modules["velksdk._utils"] = fake
try:
    import {module}
except Exception as e:
    print(type(e).__name__)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "TypeError"


def test_holdane_cannot_be_made_from_python():
    with pytest.raises(TypeError, match="^This class cannot be instantiated directly.$"):
        _Holdane()
    with pytest.raises(TypeError, match="positional argument"):
        _Holdane(1)
    assert _Holdane.__doc__ == ("_Holdane() -> None\n\n"
                                "Non-owning wrapper of C-level device context and its connection string.")
    assert not hasattr(_Holdane.__new__(_Holdane), "__dict__")


def test_controllers_refuse_pickling_and_copying():
    import copy
    h = _Holdane.__new__(_Holdane)
    from velksdk.drovane import Drovane
    from velksdk.quorlin import Quorlin
    from velksdk.sentrel import Sentrel
    from velksdk.kelmund import Kelmund
    for obj in [h, _Quandel(0, h), Voltrane(0, BiasInfo(0.0, 1.0), h), Quorlin(0, None, h), Drovane([], h),
                Sentrel(0, None, h), Kelmund(Drovane([], h), h)]:
        for act in (pickle.dumps, copy.copy):
            with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
                act(obj)


def test_a_null_holder_gets_the_c_interfaces_refusal():
    h = _Holdane.__new__(_Holdane)
    with pytest.raises(_utils.VelksdkError, match=r"^Unit 0: Failed to determine if the power unit is powered-up\.$") as e:
        _Quandel(0, h).is_powered()
    assert e.value.status == -22


@pytest.mark.parametrize("cls,args", [(_Quandel, (0,)), (Voltrane, (0, None))])
def test_controllers_refuse_a_missing_holder(cls, args):
    with pytest.raises(TypeError, match="Argument 'context' has incorrect type"):
        cls(*args, None)
    with pytest.raises(TypeError):
        cls(*args, object())
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        cls(2**31, *args[1:], _Holdane.__new__(_Holdane))


def test_trigger_and_synchronisation_enums():
    assert TriggerMode.external_start_external_stop_edge.value == 5
    assert ExtsyncOption.clk_external_40mhz.value == 16
    assert [m.value for m in ExtsyncOption] == list(range(1, 17))
    with pytest.raises(ValueError):
        TriggerMode(6)
    with pytest.raises(ValueError):
        ExtsyncOption(0)
    c = TriggerConfig(TriggerMode.internal_start_continuous)
    assert c.shutter_duration == 0.0 and isinstance(c.shutter_duration, float)
    assert trigger.__doc__ == "Trigger configuration functionality."
    assert tymbrel.__doc__ == "External synchronization functionality."
    assert enumeration.__doc__ == "Device enumeration functionality."
    assert _holdane.__doc__ is None


def test_device_properties_record():
    assert enumeration.DeviceProperties._fields == ("serial_number", "product_name", "connection_string",
                                                     "instance_path")
    assert enumeration.DeviceProperties.__doc__ == (
        "Properties of an enumerated device.\n\n    Attributes:\n"
        "        serial_number (str): Serial number of a device.\n"
        "        product_name (str): Product name.\n"
        "        connection_string (str): Connection string of a device.\n"
        "        instance_path (str): Instance path of a device.\n    ")



PUBLIC_MODULES = ["enumeration", "trigger", "tymbrel", "quorlin", "drovane", "kelmund", "voltrane", "sentrel",
                  "_quandel", "_tessiv", "_halbrin", "_pellory", "_holdane", "_utils", "device"]
PICKLING_HOOKS = {"__reduce__", "__setstate__", "__reduce_cython__", "__setstate_cython__"}


def test_every_function_and_method_shows_its_parameters():
    import importlib
    import inspect
    missing = []

    def check(where, obj):
        try:
            inspect.signature(obj)
        except (TypeError, ValueError) as e:
            missing.append(f"{where}: {e}")

    for name in PUBLIC_MODULES:
        module = importlib.import_module("velksdk." + name)
        for attr, obj in vars(module).items():
            if attr.startswith("__") or getattr(obj, "__module__", None) != module.__name__:
                continue
            if isinstance(obj, type):
                check(f"{name}.{attr}", obj)
                for method, f in vars(obj).items():
                    if method in PICKLING_HOOKS or (method.startswith("__") and method not in ("__init__", "__call__")):
                        continue
                    if callable(f) and not isinstance(f, type):
                        check(f"{name}.{attr}.{method}", f)
            elif callable(obj):
                check(f"{name}.{attr}", obj)
    assert missing == []


@pytest.mark.parametrize("cls,signature", [
    ("quorlin.Quorlin", "(chip_id, chip_info, context)"), ("drovane.Drovane", "(single_chips, context)"),
    ("kelmund.Kelmund", "(drovane, context)"), ("voltrane.Voltrane", "(bias_id, bias_info, context)"),
    ("sentrel.Sentrel", "(mon_id, mon_info, context)"), ("_quandel._Quandel", "(unit_id, context)"),
    ("_holdane._Holdane", "()"), ("device.Device", "(connection_string)")])
def test_help_shows_each_constructors_parameters(cls, signature):
    import importlib
    import inspect
    import pydoc
    module, name = cls.split(".")
    c = getattr(importlib.import_module("velksdk." + module), name)
    assert str(inspect.signature(c)) == signature
    assert str(inspect.signature(c.__init__)) == "(self, /, " + signature[1:] if signature != "()" else "(self, /)"
    text = pydoc.render_doc(c, renderer=pydoc.plaintext)
    assert f"{name}{signature}" in text and "*args, **kwargs" not in text.split("Static methods")[0]


def test_the_annotations_of_start_are_what_inspect_returns():
    import inspect
    from velksdk.kelmund import Kelmund
    callback = "DdToaTotCb | FbToaTotCb | FbItotEvcountCb | BinnedDataCb | BinnedEvcountsCb | BinnedItotsCb"
    assert Kelmund.start.__annotations__ == {"callback": callback, "params": "BinnedParams", "return": "None"}
    sig = inspect.signature(Kelmund.start)
    assert str(sig) == f"(self, callback: '{callback}', params: 'BinnedParams' = None) -> 'None'"
    assert sig.parameters["params"].default is None
    # The docstrings stay as they were.
    assert Kelmund.__doc__ == "Controls the acquisitions of a device."
    assert Kelmund.start.__doc__.startswith(f"Kelmund.start(self, callback: {callback}, params: BinnedParams = None)"
                                            " -> None\n\nStarts the acquisition.")
    assert Kelmund.await_end.__doc__.startswith("Kelmund.await_end(self) -> None\n\n")
    from velksdk.device import Device
    assert str(inspect.signature(Device.chips)) == "(self, refresh=False)"
