# cython: language_level=3
"""Device enumeration functionality."""

from cpython.ref cimport PyObject
from libc.stdlib cimport calloc, free
cimport numpy as cnp
from velksdk._utils cimport _raise_if_err
from velksdk.velksdk_c cimport strnlen, velksdk_enum_info, velksdk_enum_get_info

import numpy as np
from typing import NamedTuple

cnp.import_array()

DEF MAX_DEVICES = 4


DeviceProperties = NamedTuple("DeviceProperties", [("serial_number", str), ("product_name", str), ("connection_string", str), ("instance_path", str)])
DeviceProperties.__doc__ = """Properties of an enumerated device.

    Attributes:
        serial_number (str): Serial number of a device.
        product_name (str): Product name.
        connection_string (str): Connection string of a device.
        instance_path (str): Instance path of a device.
    """
DeviceProperties.__module__ = __name__


cdef str _text(const char* field, size_t size):
    return field[:strnlen(field, size)].decode("utf-8", "strict")


def enumerate_devices():
    """enumerate_devices() -> list[DeviceProperties]

Enumerates available devices.

Returns:
    list[DeviceProperties]:
        List of DeviceProperties representing properties of enumerated devices."""
    cdef velksdk_enum_info* infos = <velksdk_enum_info*>calloc(MAX_DEVICES, sizeof(velksdk_enum_info))
    cdef size_t capacity = MAX_DEVICES
    cdef size_t count = capacity
    cdef int status
    cdef size_t i
    if infos == NULL:
        raise MemoryError()
    try:
        with nogil:
            status = velksdk_enum_get_info(infos, &count)
        _raise_if_err(status, <PyObject*>"Failed to enumerate available devices.")
        result = []
        for i in range(count if count < capacity else capacity):
            result.append(globals()["DeviceProperties"](
                _text(infos[i].serial, sizeof(infos[i].serial)),
                _text(infos[i].product, sizeof(infos[i].product)),
                _text(infos[i].connection_string, sizeof(infos[i].connection_string)),
                _text(infos[i].instance_path, sizeof(infos[i].instance_path))))
        return result
    finally:
        free(infos)
