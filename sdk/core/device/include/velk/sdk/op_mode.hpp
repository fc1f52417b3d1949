#pragma once

#include <cstdint>

namespace velk::sdk {

// Operation modes of a Timepix chip, with the numbers of the C interface's chip modes. 1 to 6 are
// Timepix2 modes, 7 to 13 Timepix3 modes; 10 to 13 are processing modes of the host. The chip
// interface names this type its OpMode.
enum class TimepixOpMode : std::uint8_t {
    Unknown = 0,
    EvCount8Bit = 1,
    EvCount10Bit = 2,
    EvCount14Bit = 3,
    IToT8Bit = 4,
    IToT10Bit = 5,
    IToT14Bit = 6,
    ToAToTDD = 7,
    ToAToTFBZS = 8,
    IToTEvCountZS = 9,
    ToAToTS = 10,
    IToTEvCountBin = 11,
    EvCountImg = 12,
    IToTImg = 13,
};

}  // namespace velk::sdk
