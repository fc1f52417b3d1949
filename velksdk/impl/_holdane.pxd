from libcpp.string cimport string
from velksdk.velksdk_c cimport velksdk_dev_ctx


cdef class _Holdane:
    cdef velksdk_dev_ctx* ptr
    cdef const string* connection_string

    @staticmethod
    cdef _Holdane from_ptr(velksdk_dev_ctx* ptr, const string* connection_string)
