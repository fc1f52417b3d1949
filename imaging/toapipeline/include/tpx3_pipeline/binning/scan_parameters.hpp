#pragma once

// Geometry of a binned raster scan.

#include <cstdint>

namespace tpx3_pipeline::binning {

struct ScanParameters {
    std::uint64_t dwell = 0;   // bin length in ToA units (1.5625 ns)
    std::uint32_t width = 0;   // bins per scan line
    std::uint32_t height = 0;  // scan lines per scan

    friend constexpr bool operator==(const ScanParameters&, const ScanParameters&) noexcept = default;
};

// What makes the parameters unusable for binning (a zero dwell, width or height, or a line of
// width x dwell that does not fit the 64-bit time range), or null when they describe a scan.
const char* ScanParametersProblem(const ScanParameters& scan) noexcept;

// Throws std::invalid_argument with the text of ScanParametersProblem.
void ValidateScanParameters(const ScanParameters& scan);

}  // namespace tpx3_pipeline::binning
