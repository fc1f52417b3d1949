from cpython.ref cimport PyObject
cimport numpy as cnp

# Status 0: returns 0. Any other status: sets VelksdkError with the message and returns -1. Callable
# without the interpreter lock (it takes the lock only to set the exception).
cdef int _raise_if_err(int status, PyObject* message) except -1 nogil

# Whether the C side takes the id as an 8-bit unit id (0 to 255): an id beyond names no unit and is
# never cut to another unit's id.
cdef inline bint _fits_u8(int unit_id) nogil:
    return 0 <= unit_id <= 255

# A unit's name in a message: named.name when named is not None and it formats, the id otherwise.
cdef inline str _unit_name(int unit_id, object named):
    if named is not None:
        try:
            return f"{named.name}"
        except Exception:
            pass
    return f"{unit_id}"

# Status 0: returns 0. Any other status: sets VelksdkError "<kind> <name>: <text>" (the name as
# _unit_name gives it, formed only then) and returns -1. Inline, like the two above: the module's
# table of C functions stays _raise_if_err and _c_to_np_arr.
cdef inline int _check_unit(int status, str kind, int unit_id, object named, str text) except -1:
    if status == 0:
        return 0
    cdef str message = f"{kind} {_unit_name(unit_id, named)}: {text}"
    return _raise_if_err(status, <PyObject*>message)

# A new one-dimensional array of count records of dtype, holding its own copy of the data.
cdef cnp.ndarray _c_to_np_arr(void* data, size_t count, object dtype)
