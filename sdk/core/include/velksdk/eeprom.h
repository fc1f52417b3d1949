/*
 * The EEPROMs of an opened device. An EEPROM's id is its position in the device's list of EEPROMs
 * (the read-out boards: 0 "i2c0-eeprom", 1 "i2c0-eeprom-security").
 */
#ifndef VELKSDK_EEPROM_H
#define VELKSDK_EEPROM_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* One EEPROM: 130 bytes. */
typedef struct velksdk_eeprom_info {
    char name[64]; /* instance name, zero-terminated, cut to the array; the rest is zero */
    char part[64]; /* part name of the memory chip, likewise */
    uint16_t region_count;
} velksdk_eeprom_info;

/* One region of an EEPROM: 10 bytes. */
typedef struct velksdk_eeprom_region {
    uint8_t writable; /* 1 writable, 0 read-only */
    uint16_t page_count;
    uint16_t page_size;
    uint16_t first_address;
    uint16_t last_address; /* inclusive */
} velksdk_eeprom_region;

VELKSDK_API velksdk_err_code velksdk_eeprom_get_count(velksdk_dev_ctx* handle, uint8_t* count);
/*
 * The range [address, address + *data_length) must lie inside one region. On entry *data_length
 * is the number of bytes wanted, on success the number done; a failure leaves it as it was.
 */
VELKSDK_API velksdk_err_code velksdk_eeprom_read(velksdk_dev_ctx* handle, uint8_t id, uint16_t address,
                                                 uint8_t* buffer, size_t* data_length);
/* As read; a range inside a read-only region is refused. */
VELKSDK_API velksdk_err_code velksdk_eeprom_write(velksdk_dev_ctx* handle, uint8_t id, uint16_t address,
                                                  const uint8_t* buffer, size_t* data_length);
/* Writes 0xFF over the range, with the rules of write. */
VELKSDK_API velksdk_err_code velksdk_eeprom_erase(velksdk_dev_ctx* handle, uint8_t id, uint16_t address,
                                                  size_t* length);
VELKSDK_API velksdk_err_code velksdk_eeprom_get_info(velksdk_dev_ctx* handle, uint8_t id,
                                                     velksdk_eeprom_info* out_info);
VELKSDK_API velksdk_err_code velksdk_eeprom_get_region_info(velksdk_dev_ctx* handle, uint8_t id, uint8_t region,
                                                            velksdk_eeprom_region* region_out);

VELKSDK_END_DECLS

#endif /* VELKSDK_EEPROM_H */
