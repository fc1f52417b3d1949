/**
 * @file velksdk.h
 * @brief Every public header of the library: include this one.
 *
 * @mainpage velksdk C interface
 *
 * The host-side SDK of USB read-out boards for Timepix2 and Timepix3 detectors. A program finds
 * the attached boards (enumeration.h), builds a context for one of them in a block it owns and
 * opens the device (context.h), powers its units (power.h), configures the chip (chip.h), the
 * trigger (trigger.h) and the external synchronisation (extsync.h), runs acquisitions and reads
 * their data from a callback (acquisition.h), watches monitors, bias and temperature (monitor.h,
 * bias.h), services the board (eeprom.h, flash.h, scripting.h, version.h) and receives the
 * library's log lines (log.h). Result codes: error.h. The older string-based interface:
 * legacy.h. docs/c-interface.md walks through all of it with code.
 *
 * @section threads Threads and callbacks
 *
 * - Calls on one context must not overlap: a context is used by one thread at a time (or the
 *   host serialises its calls). Different contexts may be used from different threads at once.
 *   The exceptions: velksdk_acq_abort may be called from another thread while one thread waits in
 *   velksdk_acq_await_end, and from inside the data callback.
 * - Callbacks run on library threads, never on the thread of an interface call: log lines on the
 *   context's "Logger" thread, monitor updates on the monitor delivery threads, data units on the
 *   acquisition's thread. What a callback receives is valid during the call only.
 * - Inside a data, log or monitor callback, velksdk_dev_close, velksdk_ctx_release, the power
 *   calls and velksdk_acq_await_end are refused with #VELKSDK_ERR_BAD_STATE and a log line: each
 *   would end or wait for the thread the callback runs on.
 * - velksdk_dev_close and velksdk_ctx_release stop and join a running acquisition first; no
 *   callback of the context runs after they returned.
 *
 * @section acquisition_rules During an acquisition
 *
 * While an acquisition runs, power-up and power-down (of the device or of a unit), chip mode and
 * chip configuration, trigger configuration and a second start are refused with
 * #VELKSDK_ERR_EBUSY. Readers of the data work only inside the data callback.
 */
#ifndef VELKSDK_VELKSDK_H
#define VELKSDK_VELKSDK_H

#include "velksdk/acquisition.h"
#include "velksdk/bias.h"
#include "velksdk/chip.h"
#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/eeprom.h"
#include "velksdk/enumeration.h"
#include "velksdk/error.h"
#include "velksdk/extsync.h"
#include "velksdk/flash.h"
#include "velksdk/log.h"
#include "velksdk/monitor.h"
#include "velksdk/power.h"
#include "velksdk/scripting.h"
#include "velksdk/trigger.h"
#include "velksdk/version.h"

#endif /* VELKSDK_VELKSDK_H */
