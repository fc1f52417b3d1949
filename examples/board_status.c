/*
 * Opens a read-out board with the C interface, powers it and reads what it measures: every power
 * unit's state, every monitor, every temperature controller and every bias source.
 *
 *   board_status [locator]        (default: the first board)
 */
#include <stdio.h>
#include <stdlib.h>

#include "velksdk/velksdk.h"

/* Brings up one board and prints its readings in four sections, stopping at the first call that
   fails. main picks the locator, creates the context, opens the board, powers it and runs the
   Print functions in a chain of &&, so a failure skips whatever follows. Check names the failing
   call on stderr and turns its code into 1 for success or 0 for failure, which the Print functions
   hand on to main. Once the context exists, the power-down, close and release at the end run
   however far the chain came. */
static int Check(velksdk_err_code rc, const char* what) {
    if (rc != VELKSDK_SUCCESS) fprintf(stderr, "board_status: %s failed with %d\n", what, (int)rc);
    return rc == VELKSDK_SUCCESS;
}

static int PrintUnits(velksdk_dev_ctx* handle) {
    velksdk_dev_unit_info units[16];
    /* count goes in as the room in units and comes back as the number of entries to print. */
    uint8_t count = 16;
    if (!Check(velksdk_dev_get_unit_info(handle, units, &count), "velksdk_dev_get_unit_info")) return 0;
    printf("%u power unit(s)\n", count);
    for (uint8_t i = 0; i < count; ++i) {
        bool powered = false;
        /* A unit is addressed by the id from its info; the other sections address their items by
           index. */
        if (!Check(velksdk_dev_is_unit_powered(handle, units[i].id, &powered), "velksdk_dev_is_unit_powered")) return 0;
        printf("  unit %u %-20s %s\n", units[i].id, units[i].name, powered ? "on" : "off");
    }
    return 1;
}

/* Asks for the number first and then fetches the monitors one at a time, so no array size limits
   the list. */
static int PrintMonitors(velksdk_dev_ctx* handle) {
    uint32_t count = 0;
    if (!Check(velksdk_mon_get_count(handle, &count), "velksdk_mon_get_count")) return 0;
    printf("%u monitor(s)\n", count);
    for (uint32_t i = 0; i < count; ++i) {
        velksdk_mon_info info;
        velksdk_mon_value value;
        if (!Check(velksdk_mon_get_info(handle, i, &info), "velksdk_mon_get_info") ||
            !Check(velksdk_mon_get_value(handle, i, &value), "velksdk_mon_get_value"))
            return 0;
        /* The type decides which member of both value and range is read, f or i; any type other
           than VELKSDK_MON_FLOAT is printed as unsigned integers. */
        if (info.type == VELKSDK_MON_FLOAT)
            printf("  %-20s %10.3f   (%g to %g)\n", info.name, (double)value.f, (double)info.range.f.min,
                   (double)info.range.f.max);
        else
            printf("  %-20s %10u   (%u to %u)\n", info.name, value.i, info.range.i.min, info.range.i.max);
    }
    return 1;
}

static int PrintTemperatures(velksdk_dev_ctx* handle) {
    velksdk_temp_ctrl_info infos[8];
    size_t count = 8;
    if (!Check(velksdk_temp_get_info(handle, infos, &count), "velksdk_temp_get_info")) return 0;
    printf("%zu temperature controller(s)\n", count);
    for (size_t i = 0; i < count; ++i) {
        float desired = 0.0f, actual = 0.0f;
        if (!Check(velksdk_temp_get_desired(handle, (uint8_t)i, &desired), "velksdk_temp_get_desired") ||
            !Check(velksdk_temp_get_actual(handle, (uint8_t)i, &actual), "velksdk_temp_get_actual"))
            return 0;
        /* Any unit code other than 1 is shown as cooler drive, so a further unit needs its own
           case here. */
        const char* unit = infos[i].unit == 1 ? "degrees C" : "% cooler drive";
        printf("  controller %zu: %.2f (set %.2f, %g to %g) %s\n", i, (double)actual, (double)desired,
               (double)infos[i].min, (double)infos[i].max, unit);
    }
    return 1;
}

static int PrintBias(velksdk_dev_ctx* handle) {
    velksdk_bias_info infos[8];
    uint8_t count = 8;
    if (!Check(velksdk_bias_get_info(handle, infos, &count), "velksdk_bias_get_info")) return 0;
    printf("%u bias source(s)\n", count);
    for (uint8_t i = 0; i < count; ++i) {
        float desired = 0.0f, actual = 0.0f;
        if (!Check(velksdk_bias_get_desired(handle, i, &desired), "velksdk_bias_get_desired") ||
            !Check(velksdk_bias_get_actual(handle, i, &actual), "velksdk_bias_get_actual"))
            return 0;
        printf("  bias %u: %.2f V (set %.2f V, %g to %g V)\n", i, (double)actual, (double)desired, (double)infos[i].min,
               (double)infos[i].max);
    }
    return 1;
}

int main(int argc, char** argv) {
    velksdk_enum_info boards[8];
    size_t board_count = 8;
    /* The search for boards is skipped when a locator is given; boards then stays unfilled, and
       the choice below does not touch it. */
    if (argc < 2) {
        if (!Check(velksdk_enum_get_info(boards, &board_count), "velksdk_enum_get_info")) return EXIT_FAILURE;
        if (board_count == 0) {
            fprintf(stderr, "board_status: no board attached\n");
            return EXIT_FAILURE;
        }
    }
    const char* locator = argc > 1 ? argv[1] : boards[0].connection_string;

    /* Static storage, so the context starts out zeroed. */
    static velksdk_dev_ctx handle;
    if (!Check(velksdk_ctx_create(&handle, locator), "velksdk_ctx_create")) return EXIT_FAILURE;
    velksdk_enum_info board;
    /* board is filled only if both calls succeed, which is why the line that prints it depends on
       ok. */
    int ok = Check(velksdk_dev_open(&handle), "velksdk_dev_open") &&
             Check(velksdk_dev_get_info(&handle, &board), "velksdk_dev_get_info");
    if (ok) printf("%s, serial %s, at %s\n", board.product, board.serial, board.instance_path);
    /* Power comes before the sections, so that they show the board's state with its supplies on. */
    ok = ok && Check(velksdk_dev_power_up(&handle), "velksdk_dev_power_up");
    ok = ok && PrintUnits(&handle) && PrintMonitors(&handle) && PrintTemperatures(&handle) && PrintBias(&handle);

    (void)velksdk_dev_power_down(&handle);
    (void)velksdk_dev_close(&handle);
    (void)velksdk_ctx_release(&handle);
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
