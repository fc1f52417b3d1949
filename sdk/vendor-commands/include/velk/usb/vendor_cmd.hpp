#pragma once

// The vendor-command protocol: transport and reply paths, device error categories, named items,
// peripheral and controller requests, and the monitor update receiver.
#include "velk/usb/vendor_cmd/error.hpp"
#include "velk/usb/vendor_cmd/items.hpp"
#include "velk/usb/vendor_cmd/monitor_receiver.hpp"
#include "velk/usb/vendor_cmd/parsers.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"
#include "velk/usb/vendor_cmd/transport.hpp"
#include "velk/usb/vendor_cmd/types.hpp"
