# cython: language_level=3
# A minimal device layer of its own, built against the installed package alone: it makes the
# context, and its _Holdane through the class's C-level from_ptr, as the package's device layer does.
from libc.stdlib cimport free
from libc.string cimport memset
from libcpp.string cimport string
from velksdk._holdane cimport _Holdane
from velksdk.velksdk_c cimport (VELKSDK_DEV_CTX_ALIGN, VELKSDK_DEV_CTX_SIZE, aligned_alloc, velksdk_ctx_create,
                                velksdk_ctx_release, velksdk_dev_ctx)


cdef class Layer:
    cdef velksdk_dev_ctx* _ctx
    cdef string _locator
    cdef bint _created
    cdef readonly _Holdane holder

    def __cinit__(self, str locator):
        self._locator = locator.encode("utf-8")
        self._ctx = <velksdk_dev_ctx*>aligned_alloc(VELKSDK_DEV_CTX_ALIGN, VELKSDK_DEV_CTX_SIZE)
        if self._ctx == NULL:
            raise MemoryError()
        memset(self._ctx, 0, VELKSDK_DEV_CTX_SIZE)
        if velksdk_ctx_create(self._ctx, self._locator.c_str()) != 0:
            raise RuntimeError("no context")
        self._created = True
        self.holder = _Holdane.from_ptr(self._ctx, &self._locator)

    def __dealloc__(self):
        if self._created:
            velksdk_ctx_release(self._ctx)
        free(self._ctx)
