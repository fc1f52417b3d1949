/**
 * @file flash.h
 * @brief The flash memories (FPGA images) of an opened device.
 *
 * They appear when the back-end unit is powered. A flash memory's id is its position in the
 * device's list of flash memories. A memory is cut into erase regions of equal sectors; a sector
 * is erased and programmed whole.
 */
#ifndef VELKSDK_FLASH_H
#define VELKSDK_FLASH_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** The size of velksdk_flash_info.id: instance names have at most 31 characters. */
#define VELKSDK_FLASH_ID_MAX_SIZE 32

/** One flash memory: 72 bytes. */
typedef struct velksdk_flash_info {
    char id[VELKSDK_FLASH_ID_MAX_SIZE]; /**< instance name, zero-terminated; the rest is zero */
    char part[32];                      /**< identification text of the part, cut to the array */
    uint32_t size;                      /**< capacity in bytes */
    uint16_t page_size;                 /**< most bytes one program operation writes */
    uint16_t region_count;              /**< number of erase regions */
} velksdk_flash_info;

/** One erase region: 12 bytes. */
typedef struct velksdk_flash_region_info {
    uint32_t start;        /**< address of the region's first byte */
    uint16_t sector_count; /**< number of sectors */
    uint32_t sector_size;  /**< bytes per sector */
} velksdk_flash_region_info;

/** What velksdk_flash_read reads: 12 bytes. */
typedef struct velksdk_flash_read_input {
    uint8_t flash;    /**< flash id */
    uint32_t address; /**< the first byte */
    uint32_t length;  /**< number of bytes */
} velksdk_flash_read_input;

/** The host's bytes: 16 bytes. */
typedef struct velksdk_flash_buffer {
    uint8_t* data; /**< the host's memory */
    uint32_t size; /**< bytes at data to program; for a read, set to the length read */
} velksdk_flash_buffer;

/** What velksdk_flash_program_sector programs: 16 bytes. */
typedef struct velksdk_flash_program_input {
    uint8_t flash;                /**< flash id */
    uint32_t address;             /**< the sector's first byte */
    velksdk_flash_buffer* buffer; /**< the sector's new contents */
} velksdk_flash_program_input;

/**
 * @brief The number of the device's flash memories (0 until the back-end unit is powered).
 *
 * @param handle The context.
 * @param count  Receives the number.
 * @retval VELKSDK_SUCCESS    *count is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or count is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 */
VELKSDK_API velksdk_err_code velksdk_flash_get_count(velksdk_dev_ctx* handle, uint8_t* count);

/**
 * @brief Describes a flash memory.
 *
 * @param handle The context.
 * @param id     The flash memory's id.
 * @param info   Receives the description.
 * @retval VELKSDK_SUCCESS    *info is filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or info is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No flash memory has this id, or its description could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_flash_get_info(velksdk_dev_ctx* handle, uint8_t id, velksdk_flash_info* info);

/**
 * @brief Describes one erase region of a flash memory.
 *
 * @param handle The context.
 * @param id     The flash memory's id.
 * @param region The region's index, below velksdk_flash_info.region_count.
 * @param info   Receives the description.
 * @retval VELKSDK_SUCCESS    *info is filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or info is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No flash memory has this id, no region this index, or the
 *                            description could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_flash_get_region_info(velksdk_dev_ctx* handle, uint8_t id, uint16_t region,
                                                           velksdk_flash_region_info* info);

/**
 * @brief Reads bytes of a flash memory.
 *
 * A range past the end of the memory is refused before anything is read.
 *
 * @param handle     The context.
 * @param read_input The memory, the first byte and the number of bytes.
 * @param buffer     buffer->data must hold read_input->length bytes (buffer->size is not
 *                   consulted on entry); on success buffer->size is set to the length read.
 * @retval VELKSDK_SUCCESS    Read.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or read_input, buffer or
 *                            buffer->data is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No flash memory has this id, the range passes its end, or the read
 *                            failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_flash_read(velksdk_dev_ctx* handle, const velksdk_flash_read_input* read_input,
                                                velksdk_flash_buffer* buffer);

/**
 * @brief Programs one whole, erased sector.
 *
 * @param handle The context.
 * @param input  The memory, the sector's first byte, and a buffer of exactly the sector's size.
 * @retval VELKSDK_SUCCESS    Programmed.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or input, input->buffer or
 *                            input->buffer->data is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No flash memory has this id, the address is no sector's start, the
 *                            size is not the sector's, or programming failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_flash_program_sector(velksdk_dev_ctx* handle,
                                                          const velksdk_flash_program_input* input);

/**
 * @brief Erases the sector that starts at the address.
 *
 * @param handle  The context.
 * @param id      The flash memory's id.
 * @param address The sector's first byte.
 * @retval VELKSDK_SUCCESS    Erased.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No flash memory has this id, the address is no sector's start, or
 *                            erasing failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_flash_erase_sector(velksdk_dev_ctx* handle, uint8_t id, uint32_t address);

VELKSDK_END_DECLS

#endif /* VELKSDK_FLASH_H */
