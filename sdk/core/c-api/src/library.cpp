// libvelksdk.so: the C interface's entry points come from velk_core_capi, linked whole.
