#pragma once

// Cutting a generated stream into the pieces a bulk provider would deliver: each unit (a
// shutter of a data-driven stream, a frame of a frame-based stream) becomes a run of slices,
// the last of which is marked. Every cut lies on a packet border.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velk::streamgen {

struct Slice {
    std::size_t offset = 0;  // first byte in the stream
    std::size_t length = 0;  // bytes; 0 only for the zero-length end marker (see exact_fill_zlp)
    bool last = false;       // the slice ends its unit (shutter, scan line or frame)
    std::size_t unit = 0;    // index of the unit (shutter or frame) it belongs to
};

struct SliceOptions {
    // Largest slice in bytes, rounded down to a multiple of 6 (0xF0000, the data-driven
    // transfer size, is one already).
    std::size_t max_bytes = 0xF0000;
    // 0: every slice but a unit's last is exactly max_bytes (what full transfers give).
    // Otherwise slice lengths are drawn uniformly from [min_bytes, max_bytes] (multiples of 6).
    std::size_t min_bytes = 0;
    uint64_t seed = 1;
    // When a unit's bytes fill its last slice exactly, end the unit with an extra zero-length
    // slice that carries `last` (a device ends such a transfer with a zero-length packet)
    // instead of marking the full slice.
    bool exact_fill_zlp = false;
};

// units: [begin, end) byte ranges, in stream order, each a multiple of 6 bytes long.
// Throws std::invalid_argument for a max_bytes below 6 or min_bytes above max_bytes.
std::vector<Slice> SliceUnits(std::span<const std::pair<std::size_t, std::size_t>> units, const SliceOptions& options);

}  // namespace velk::streamgen
