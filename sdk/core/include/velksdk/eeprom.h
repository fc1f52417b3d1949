/**
 * @file eeprom.h
 * @brief The EEPROMs of an opened device.
 *
 * An EEPROM's id is its position in the device's list of EEPROMs (the read-out boards: 0
 * "i2c0-eeprom", 1 "i2c0-eeprom-security"). Each EEPROM is cut into regions; a read, write or
 * erase stays inside one region.
 */
#ifndef VELKSDK_EEPROM_H
#define VELKSDK_EEPROM_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** One EEPROM: 130 bytes. */
typedef struct velksdk_eeprom_info {
    char name[64];         /**< instance name, zero-terminated, cut to the array; the rest is zero */
    char part[64];         /**< part name of the memory chip, likewise */
    uint16_t region_count; /**< number of regions */
} velksdk_eeprom_info;

/** One region of an EEPROM: 10 bytes. */
typedef struct velksdk_eeprom_region {
    uint8_t writable;       /**< 1 writable, 0 read-only */
    uint16_t page_count;    /**< number of pages */
    uint16_t page_size;     /**< bytes per page */
    uint16_t first_address; /**< the region's first byte */
    uint16_t last_address;  /**< the region's last byte (inclusive) */
} velksdk_eeprom_region;

/**
 * @brief The number of the device's EEPROMs.
 *
 * @param handle The context.
 * @param count  Receives the number.
 * @retval VELKSDK_SUCCESS    *count is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or count is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 */
VELKSDK_API velksdk_err_code velksdk_eeprom_get_count(velksdk_dev_ctx* handle, uint8_t* count);

/**
 * @brief Reads bytes of an EEPROM.
 *
 * @param handle      The context.
 * @param id          The EEPROM's id.
 * @param address     The first byte; [address, address + *data_length) must lie inside one
 *                    region.
 * @param buffer      The host's buffer of *data_length bytes.
 * @param data_length On entry the number of bytes wanted, on success the number read; a failure
 *                    leaves it as it was.
 * @retval VELKSDK_SUCCESS    Read.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, a pointer is null, or no EEPROM
 *                            has this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The range leaves its region, or the read failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_eeprom_read(velksdk_dev_ctx* handle, uint8_t id, uint16_t address, uint8_t* buffer,
                                                 size_t* data_length);

/**
 * @brief Writes bytes of an EEPROM, with the rules of velksdk_eeprom_read.
 *
 * @param handle      The context.
 * @param id          The EEPROM's id.
 * @param address     The first byte; the range must lie inside one writable region.
 * @param buffer      The bytes to write, *data_length of them.
 * @param data_length On entry the number of bytes, on success the number written; a failure
 *                    leaves it as it was.
 * @retval VELKSDK_SUCCESS    Written.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, a pointer is null, or no EEPROM
 *                            has this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The range leaves its region or lies in a read-only region, or the
 *                            write failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_eeprom_write(velksdk_dev_ctx* handle, uint8_t id, uint16_t address,
                                                  const uint8_t* buffer, size_t* data_length);

/**
 * @brief Writes 0xFF over a range, with the rules of velksdk_eeprom_write.
 *
 * @param handle  The context.
 * @param id      The EEPROM's id.
 * @param address The first byte.
 * @param length  On entry the number of bytes, on success the number erased.
 * @retval VELKSDK_SUCCESS    Erased.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, length is null, or no EEPROM has
 *                            this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The range leaves its region or lies in a read-only region, or the
 *                            write failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_eeprom_erase(velksdk_dev_ctx* handle, uint8_t id, uint16_t address,
                                                  size_t* length);

/**
 * @brief Describes an EEPROM.
 *
 * @param handle   The context.
 * @param id       The EEPROM's id.
 * @param out_info Receives the description.
 * @retval VELKSDK_SUCCESS    *out_info is filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, out_info is null, or no EEPROM
 *                            has this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The description could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_eeprom_get_info(velksdk_dev_ctx* handle, uint8_t id,
                                                     velksdk_eeprom_info* out_info);

/**
 * @brief Describes one region of an EEPROM.
 *
 * @param handle     The context.
 * @param id         The EEPROM's id.
 * @param region     The region's index, below velksdk_eeprom_info.region_count.
 * @param region_out Receives the description.
 * @retval VELKSDK_SUCCESS    *region_out is filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, region_out is null, no EEPROM has
 *                            this id, or no region this index.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The regions could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_eeprom_get_region_info(velksdk_dev_ctx* handle, uint8_t id, uint8_t region,
                                                            velksdk_eeprom_region* region_out);

VELKSDK_END_DECLS

#endif /* VELKSDK_EEPROM_H */
