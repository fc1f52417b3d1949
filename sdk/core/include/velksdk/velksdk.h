/* Every public header of the library. */
#ifndef VELKSDK_VELKSDK_H
#define VELKSDK_VELKSDK_H

#include "velksdk/acquisition.h"
#include "velksdk/bias.h"
#include "velksdk/chip.h"
#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/enumeration.h"
#include "velksdk/eeprom.h"
#include "velksdk/error.h"
#include "velksdk/flash.h"
#include "velksdk/log.h"
#include "velksdk/monitor.h"
#include "velksdk/power.h"
#include "velksdk/scripting.h"
#include "velksdk/version.h"

#endif /* VELKSDK_VELKSDK_H */
