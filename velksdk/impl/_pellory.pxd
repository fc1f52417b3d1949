from velksdk.velksdk_c cimport velksdk_dev_ctx

cdef void fb_itot_evcount_cb(velksdk_dev_ctx* device, void* userdata) nogil
