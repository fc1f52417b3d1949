from velksdk.velksdk_c cimport velksdk_dev_ctx

cdef void binned_data_cb(velksdk_dev_ctx* device, void* userdata) nogil
cdef void binned_evcount_cb(velksdk_dev_ctx* device, void* userdata) nogil
cdef void binned_itot_cb(velksdk_dev_ctx* device, void* userdata) nogil
