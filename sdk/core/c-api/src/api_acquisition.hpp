#pragma once

// What the acquisition functions decide before a module runs: which module, its parameters and
// flags (shared with the tests).

#include <cstdint>

#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/sdk/sdk_device.hpp"
#include "velksdk/acquisition.h"

namespace velk::sdk {

// The first acquisition module, in the order they were added, that supports the mode; null when none.
acquisition::IAcquisition* GetAcquisitionModule(const SdkDevice& device, ITimepixChip::OpMode mode);
// The operation mode's enumerator name.
const char* OpModeName(ITimepixChip::OpMode mode) noexcept;
// A dwell time in nanoseconds as ticks of 1.5625 ns (truncated; exact for every 64-bit input).
std::uint64_t DwellTicks(std::uint64_t dwell_ns) noexcept;
// The scan parameters of the binned and summed modes (11 to 13), empty otherwise or when unusable.
acquisition::ReadoutParams BuildAcqParams(ITimepixChip::OpMode mode, const velksdk_acq_params* params);
// The RAW and PROCESSED bits of a mode; every other bit is dropped.
acquisition::Flags MakeFlags(int mode) noexcept;

}  // namespace velk::sdk
