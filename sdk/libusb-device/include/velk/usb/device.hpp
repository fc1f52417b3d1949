#pragma once

// The USB transport: context and enumeration, devices, endpoints, single and perpetual transfers.
#include "velk/usb/device/async_transfer.hpp"
#include "velk/usb/device/endpoint.hpp"
#include "velk/usb/device/usb_context.hpp"
#include "velk/usb/device/usb_device.hpp"
#include "velk/usb/error.hpp"
