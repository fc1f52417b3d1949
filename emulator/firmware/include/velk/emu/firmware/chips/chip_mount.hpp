#pragma once

// Puts an emulated Timepix chip on a board's firmware, the same way on every board that carries
// one (the chip test board and the read-out boards): the chip's items join the board's table (see
// TimepixChip::Attach for what the board keeps), its data endpoints attach to the board, and a
// Timepix2 chip collects the matrix that follows the configuration-matrix request (0x1A). A board
// with a Vorn back-end serves that request there; on any other board the mount serves it alone,
// since the Timepix2 chip module sends it on every board.
//
//   auto chip = std::make_shared<Timepix2Chip>();
//   MountChip(*firmware, *items, chip, vorn_backend_or_null);

#include <memory>

#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/emu/firmware/controllers.hpp"
#include "velk/emu/firmware/items.hpp"
#include "velk/emu/firmware/vendor_firmware.hpp"

namespace velk::emu::firmware::chips {

void MountChip(VendorFirmware& board, NamedItems& items, const std::shared_ptr<TimepixChip>& chip,
               const std::shared_ptr<VornBackend>& backend);

}  // namespace velk::emu::firmware::chips
