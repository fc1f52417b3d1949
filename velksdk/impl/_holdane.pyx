# cython: language_level=3

from libcpp.string cimport string
from velksdk.velksdk_c cimport velksdk_dev_ctx


cdef class _Holdane:
    """_Holdane()
--

_Holdane() -> None

Non-owning wrapper of C-level device context and its connection string."""

    def __cinit__(self, *args, **kwargs):
        self.ptr = NULL
        self.connection_string = NULL

    def __init__(self):
        """__init__($self)
--

Refuses: a holder comes only from the device layer (from_ptr)."""
        raise TypeError("This class cannot be instantiated directly.")

    @staticmethod
    cdef _Holdane from_ptr(velksdk_dev_ctx* ptr, const string* connection_string):
        cdef _Holdane holder = _Holdane.__new__(_Holdane)
        holder.ptr = ptr
        holder.connection_string = connection_string
        return holder
