from velksdk.velksdk_c cimport velksdk_dev_ctx

cdef void dd_toa_tot_cb(velksdk_dev_ctx* device, void* userdata) nogil
cdef void fb_toa_tot_cb(velksdk_dev_ctx* device, void* userdata) nogil
