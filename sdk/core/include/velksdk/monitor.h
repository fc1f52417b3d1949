/**
 * @file monitor.h
 * @brief The monitors of an opened device: the voltages, currents, temperatures and states its
 *        firmware measures.
 *
 * A monitor's index is its position in the order the device reports its monitors in (0 to
 * velksdk_mon_get_count - 1); an index outside gives #VELKSDK_ERR_EFAULT. A value is read on
 * demand (velksdk_mon_get_value) or pushed by the device to a registered callback.
 */
#ifndef VELKSDK_MONITOR_H
#define VELKSDK_MONITOR_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** The type of a monitor's value. */
typedef enum velksdk_mon_type {
    VELKSDK_MON_INT = 1 /**< unsigned integer (states, counts) */,
    VELKSDK_MON_FLOAT = 2 /**< floating point (measurements) */
} velksdk_mon_type;

/** The range of a floating-point monitor. */
typedef struct velksdk_mon_range_float {
    float min; /**< lowest expected value */
    float max; /**< highest expected value */
} velksdk_mon_range_float;

/** The range of an integer monitor. */
typedef struct velksdk_mon_range_int {
    uint32_t min; /**< lowest expected value */
    uint32_t max; /**< highest expected value */
} velksdk_mon_range_int;

/** A monitor's range: the member that the monitor's type names is filled. */
typedef union velksdk_mon_range {
    velksdk_mon_range_float f; /**< for #VELKSDK_MON_FLOAT */
    velksdk_mon_range_int i;   /**< for #VELKSDK_MON_INT */
} velksdk_mon_range;

/** A monitor's value: the member that the monitor's type names is filled. */
typedef union velksdk_mon_value {
    uint32_t i; /**< for #VELKSDK_MON_INT */
    float f;    /**< for #VELKSDK_MON_FLOAT */
} velksdk_mon_value;

/** A monitor: 24 bytes. */
typedef struct velksdk_mon_info {
    const char* name;        /**< the monitor's name, owned by the library; valid while the device is open */
    velksdk_mon_type type;   /**< the type of its value */
    velksdk_mon_range range; /**< its range */
} velksdk_mon_info;

/** The flags of a pushed update: 3 bytes. */
typedef struct velksdk_mon_flags {
    bool is_warning;   /**< the value is in its warning range */
    bool is_error;     /**< the value is in its error range */
    bool is_available; /**< the monitor can be read */
} velksdk_mon_flags;

/** An availability change: 16 bytes. */
typedef struct velksdk_mon_on_avail_changed_args {
    const velksdk_mon_info* info; /**< the monitor */
    bool is_available;            /**< whether it can be read now */
    uint32_t timestamp;           /**< the device's timestamp of the update */
} velksdk_mon_on_avail_changed_args;

/** A value update: 24 bytes. */
typedef struct velksdk_mon_on_value_changed_args {
    const velksdk_mon_info* info;   /**< the monitor */
    const velksdk_mon_flags* flags; /**< the update's flags */
    velksdk_mon_value value;        /**< the new value */
    uint32_t timestamp;             /**< the device's timestamp of the update */
} velksdk_mon_on_value_changed_args;

/**
 * @brief The host's availability callback.
 *
 * Monitor callbacks run on the library's delivery threads, never on the thread of an interface
 * call; one monitor's updates arrive one at a time and in order, those of different monitors may
 * overlap. Inside one, velksdk_dev_close, velksdk_ctx_release, the power calls and
 * velksdk_acq_await_end are refused with #VELKSDK_ERR_BAD_STATE; registering callbacks is
 * allowed.
 *
 * @param args The change, valid during the call only.
 * @param user The pointer given at the registration.
 */
typedef void (*velksdk_mon_on_avail_changed_fn)(const velksdk_mon_on_avail_changed_args* args, void* user);
/**
 * @brief The host's value callback; the rules of velksdk_mon_on_avail_changed_fn apply.
 *
 * @param args The update, valid during the call only.
 * @param user The pointer given at the registration.
 */
typedef void (*velksdk_mon_on_value_changed_fn)(const velksdk_mon_on_value_changed_args* args, void* user);

/**
 * @brief The number of the device's monitors.
 *
 * @param handle The context.
 * @param count  Receives the number.
 * @retval VELKSDK_SUCCESS    *count is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or count is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The device has no monitors module.
 */
VELKSDK_API velksdk_err_code velksdk_mon_get_count(velksdk_dev_ctx* handle, uint32_t* count);

/**
 * @brief Describes a monitor: name, type, range.
 *
 * @param handle   The context.
 * @param index    The monitor's index.
 * @param mon_info Receives the description (its name is the library's, valid while the device is
 *                 open).
 * @retval VELKSDK_SUCCESS    *mon_info is filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or mon_info is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The index is outside the monitors, the device has no monitors module,
 *                            or the description could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_mon_get_info(velksdk_dev_ctx* handle, uint32_t index, velksdk_mon_info* mon_info);

/**
 * @brief Reads the monitor's current value from the device (a synchronous read).
 *
 * @param handle    The context.
 * @param index     The monitor's index.
 * @param mon_value Receives the value in the member its type names.
 * @retval VELKSDK_SUCCESS    *mon_value is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or mon_value is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The index is outside the monitors, the device has no monitors module,
 *                            or the read failed.
 */
VELKSDK_API velksdk_err_code velksdk_mon_get_value(velksdk_dev_ctx* handle, uint32_t index,
                                                   velksdk_mon_value* mon_value);

/**
 * @brief Registers the monitor's availability callback, replacing the one registered before.
 *
 * The device reports availability only inside its value updates (velksdk_mon_flags), so this
 * callback is not called.
 *
 * @param handle The context.
 * @param index  The monitor's index.
 * @param fn     The callback; must not be null.
 * @param user   Handed to every call of fn.
 * @retval VELKSDK_SUCCESS    Registered.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or fn is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The index is outside the monitors, or the device has no monitors
 *                            module, or the registration failed.
 */
VELKSDK_API velksdk_err_code velksdk_mon_set_avail_changed_cb(velksdk_dev_ctx* handle, uint32_t index,
                                                              velksdk_mon_on_avail_changed_fn fn, void* user);

/**
 * @brief Registers the monitor's value callback, replacing the one registered before.
 *
 * Once this returns the replaced callback is not called any more (a callback may register
 * callbacks itself). No callback is called after the device was closed.
 *
 * @param handle The context.
 * @param index  The monitor's index.
 * @param fn     The callback; must not be null.
 * @param user   Handed to every call of fn.
 * @retval VELKSDK_SUCCESS    Registered.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or fn is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The index is outside the monitors, or the device has no monitors
 *                            module, or the registration failed.
 */
VELKSDK_API velksdk_err_code velksdk_mon_set_value_changed_cb(velksdk_dev_ctx* handle, uint32_t index,
                                                              velksdk_mon_on_value_changed_fn fn, void* user);

VELKSDK_END_DECLS

#endif /* VELKSDK_MONITOR_H */
