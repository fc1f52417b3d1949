#pragma once

// The emulated vendor-command firmware: the firmware core with its error register, and the pieces
// a board is composed of.
#include "velk/emu/firmware/answer.hpp"
#include "velk/emu/firmware/controllers.hpp"
#include "velk/emu/firmware/items.hpp"
#include "velk/emu/firmware/peripherals.hpp"
#include "velk/emu/firmware/test_board.hpp"
#include "velk/emu/firmware/vendor_firmware.hpp"
