"""Python interface of velksdk: devices, their chips, monitors, bias sources, power units and acquisitions."""

from velksdk._utils import VelksdkError, _library_version

__version__ = _library_version()

# What a program needs, by the module that defines it. The modules are imported on first use of
# one of their names, so that importing the package (or one module of it) loads no other.
_EXPORTS = {
    "velksdk.device": ("Device", "open_device"),
    "velksdk.enumeration": ("DeviceProperties", "enumerate_devices"),
    "velksdk.trigger": ("TriggerConfig", "TriggerMode"),
    "velksdk.tymbrel": ("ExtsyncOption",),
    "velksdk.quorlin": ("ChipInfo", "ChipPolarity", "ChipSettings", "ChipThresholdInfo", "OperationalMode",
                        "Quorlin"),
    "velksdk.drovane": ("Drovane",),
    "velksdk.kelmund": ("Kelmund",),
    "velksdk.voltrane": ("BiasInfo", "Voltrane"),
    "velksdk.sentrel": ("MonitorFlags", "MonitorInfo", "MonitorRange", "OnAvailChangedArgs", "OnValueChangedArgs",
                        "Sentrel"),
    "velksdk._halbrin": ("BinnedDataCb", "BinnedEvcountsCb", "BinnedItotsCb", "BinnedParams"),
    "velksdk._pellory": ("FbItotEvcountCb",),
    "velksdk._tessiv": ("DdToaTotCb", "DdToaTotMetadata", "FbToaTotCb"),
}
_ORIGIN = {name: module for module, names in _EXPORTS.items() for name in names}

__all__ = sorted(["VelksdkError", *_ORIGIN])


def __getattr__(name):
    module = _ORIGIN.get(name)
    if module is None:
        raise AttributeError(f"module 'velksdk' has no attribute {name!r}")
    import importlib
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_ORIGIN))
