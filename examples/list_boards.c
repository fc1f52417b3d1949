/*
 * Lists the attached read-out boards with the C interface: for each its locator (what opens it),
 * its product, its serial number and its place on the USB bus.
 *
 *   list_boards
 */
#include <stdio.h>
#include <stdlib.h>

#include "velksdk/velksdk.h"

enum { kMaxBoards = 64 };

int main(void) {
    const uint16_t* version = velksdk_version_get();
    printf("velksdk %u.%u.%u\n", version[0], version[1], version[2]);

    static velksdk_enum_info boards[kMaxBoards];
    size_t count = kMaxBoards;
    const velksdk_err_code rc = velksdk_enum_get_info(boards, &count);
    if (rc != VELKSDK_SUCCESS) {
        fprintf(stderr, "list_boards: velksdk_enum_get_info failed with %d\n", (int)rc);
        return EXIT_FAILURE;
    }
    printf("%zu board(s)%s\n", count, count == kMaxBoards ? " (the first ones)" : "");
    for (size_t i = 0; i < count; ++i)
        printf("  %-16s  %-24s  serial %-10s  USB path %s\n", boards[i].connection_string, boards[i].product,
               boards[i].serial, boards[i].instance_path);
    return EXIT_SUCCESS;
}
