from velksdk._holdane cimport _Holdane


cdef class Drovane:
    cdef object _single_chips
    cdef _Holdane _context
