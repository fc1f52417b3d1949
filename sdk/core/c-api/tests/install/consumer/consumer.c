/* Uses the installed library: the version, and a context without a device. */
#include <stdio.h>

#include <velksdk/velksdk.h>

int main(void) {
    const uint16_t* v = velksdk_version_get();
    velksdk_dev_ctx handle;
    bool open = true;
    if (v == NULL) return 1;
    if (velksdk_ctx_create(&handle, "usb:sn:ABCDEFGH") != VELKSDK_SUCCESS) return 2;
    if (velksdk_dev_is_open(&handle, &open) != VELKSDK_SUCCESS || open) return 3;
    if (velksdk_ctx_release(&handle) != VELKSDK_SUCCESS) return 4;
    printf("consumer %u.%u.%u\n", v[0], v[1], v[2]);
    return 0;
}
