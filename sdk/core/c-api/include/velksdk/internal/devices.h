/*
 * Functions of the chip, monitor and memory families that only the library itself calls (the
 * legacy interface): hidden visibility, not in the library's dynamic symbol table.
 */
#ifndef VELKSDK_INTERNAL_DEVICES_H
#define VELKSDK_INTERNAL_DEVICES_H

#include "velksdk/chip.h"
#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* One DAC of a chip: 80 bytes. */
typedef struct velksdk_chip_dac_info {
    uint8_t id;    /* counted from 1 */
    char name[64]; /* the configuration key, zero-terminated; the rest is zero */
    int32_t min;
    int32_t max;
    uint8_t sense;      /* 1: a sense output, not a settable DAC */
    uint8_t measurable; /* 1: can be measured on the DAC_OUT pin */
} velksdk_chip_dac_info;

/* A pixel matrix in a form the chip accepts: 16 bytes. */
typedef struct velksdk_chip_matrix {
    uint8_t* data;
    size_t data_len;
} velksdk_chip_matrix;

/* Room for pixel indices: 16 bytes. */
typedef struct velksdk_chip_pix_indices {
    uint32_t* indices;
    size_t capacity;
} velksdk_chip_pix_indices;

velksdk_err_code velksdk_chip_get_dac_count(velksdk_dev_ctx* handle, uint8_t chip, uint8_t* count);
/* On entry *count is the capacity of infos; on return the number of records filled. */
velksdk_err_code velksdk_chip_get_dac_info(velksdk_dev_ctx* handle, uint8_t chip, velksdk_chip_dac_info* infos,
                                           uint8_t* count);
velksdk_err_code velksdk_chip_set_dac(velksdk_dev_ctx* handle, uint8_t chip, uint8_t dac, uint16_t value);
velksdk_err_code velksdk_chip_get_dac(velksdk_dev_ctx* handle, uint8_t chip, uint8_t dac, uint16_t* value);
/* Routes the DAC to the DAC_OUT pin (it stays there) and measures it. */
velksdk_err_code velksdk_chip_measure_dac(velksdk_dev_ctx* handle, uint8_t chip, uint8_t dac, float* value);
/*
 * Resets the chip, writes its default configuration (the digital test) and then the matrix. The
 * pixels that failed the digital test go to indices (at most capacity of them); *count is the
 * number that failed, more than capacity when the list was cut.
 */
velksdk_err_code velksdk_chip_configure_from_matrix(velksdk_dev_ctx* handle, uint8_t chip, velksdk_chip_matrix* matrix,
                                                    velksdk_chip_pix_indices* indices, size_t* count);

/* The index of the EEPROM whose instance name is legacy_id. */
velksdk_err_code velksdk_eeprom_convert_legacy_id_to_idx(velksdk_dev_ctx* handle, const char* legacy_id, int* idx);
/* The index of the flash memory whose instance name is legacy_id. */
int velksdk_flash_legacy_id_to_idx(velksdk_dev_ctx* handle, const char* legacy_id, uint8_t* idx);

/* The legacy id of the monitor at the index (its own name when it has none); owned by the device. */
int velksdk_mon_idx_to_legacy_id(velksdk_dev_ctx* handle, int index, const char** legacy_id);
/* The index of the monitor with that legacy id or name. */
int velksdk_mon_legacy_id_to_idx(velksdk_dev_ctx* handle, const char* legacy_id, int* idx);

VELKSDK_END_DECLS

#endif /* VELKSDK_INTERNAL_DEVICES_H */
