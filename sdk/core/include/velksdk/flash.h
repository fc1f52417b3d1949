/*
 * The flash memories (FPGA images) of an opened device; they appear when the back-end unit is
 * powered. A flash memory's id is its position in the device's list of flash memories.
 */
#ifndef VELKSDK_FLASH_H
#define VELKSDK_FLASH_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* The size of velksdk_flash_info.id: instance names have at most 31 characters. */
#define VELKSDK_FLASH_ID_MAX_SIZE 32

/* One flash memory: 72 bytes. */
typedef struct velksdk_flash_info {
    char id[VELKSDK_FLASH_ID_MAX_SIZE]; /* instance name, zero-terminated; the rest is zero */
    char part[32];                      /* identification text of the part, cut to the array */
    uint32_t size;                      /* capacity in bytes */
    uint16_t page_size;                 /* most bytes one program operation writes */
    uint16_t region_count;
} velksdk_flash_info;

/* One erase region: 12 bytes. */
typedef struct velksdk_flash_region_info {
    uint32_t start;
    uint16_t sector_count;
    uint32_t sector_size;
} velksdk_flash_region_info;

/* 12 bytes. */
typedef struct velksdk_flash_read_input {
    uint8_t flash; /* flash id */
    uint32_t address;
    uint32_t length;
} velksdk_flash_read_input;

/* 16 bytes. */
typedef struct velksdk_flash_buffer {
    uint8_t* data;
    uint32_t size; /* bytes at data to program; for a read, set to the length read */
} velksdk_flash_buffer;

/* 16 bytes. */
typedef struct velksdk_flash_program_input {
    uint8_t flash; /* flash id */
    uint32_t address;
    velksdk_flash_buffer* buffer;
} velksdk_flash_program_input;

VELKSDK_API velksdk_err_code velksdk_flash_get_count(velksdk_dev_ctx* handle, uint8_t* count);
VELKSDK_API velksdk_err_code velksdk_flash_get_info(velksdk_dev_ctx* handle, uint8_t id, velksdk_flash_info* info);
VELKSDK_API velksdk_err_code velksdk_flash_get_region_info(velksdk_dev_ctx* handle, uint8_t id, uint16_t region,
                                                           velksdk_flash_region_info* info);
/*
 * Reads read_input->length bytes from read_input->address into buffer->data, which must hold that
 * many bytes (buffer->size is not consulted on entry); a range past the end of the memory is
 * refused before anything is read.
 */
VELKSDK_API velksdk_err_code velksdk_flash_read(velksdk_dev_ctx* handle, const velksdk_flash_read_input* read_input,
                                                velksdk_flash_buffer* buffer);
/* Programs one whole sector: the address is its first byte, the buffer exactly its size. */
VELKSDK_API velksdk_err_code velksdk_flash_program_sector(velksdk_dev_ctx* handle,
                                                          const velksdk_flash_program_input* input);
/* Erases the sector that starts at the address. */
VELKSDK_API velksdk_err_code velksdk_flash_erase_sector(velksdk_dev_ctx* handle, uint8_t id, uint32_t address);

VELKSDK_END_DECLS

#endif /* VELKSDK_FLASH_H */
