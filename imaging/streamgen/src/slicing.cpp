/*
 * Cuts the byte ranges of a packet stream into transfer slices, each a whole number of packets
 * that stays inside its unit. Sizes are either fixed or drawn from the seeded generator, and one
 * slice per unit is flagged as its last.
 */
#include "velk/streamgen/slicing.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "velk/streamgen/random.hpp"
#include "velk/streamgen/tpx3_packets.hpp"

namespace velk::streamgen {

std::vector<Slice> SliceUnits(std::span<const std::pair<std::size_t, std::size_t>> units, const SliceOptions& options) {
    constexpr std::size_t kStep = tpx3::kPacketBytes;
    const std::size_t max_bytes = options.max_bytes / kStep * kStep;
    // A nonzero minimum is raised to at least one packet, because 0 selects fixed slices of
    // max_bytes: 4 becomes 6, 20 becomes 18.
    const std::size_t min_bytes = options.min_bytes == 0 ? 0 : std::max(kStep, options.min_bytes / kStep * kStep);
    if (max_bytes == 0)
        throw std::invalid_argument("slice size below one packet: " + std::to_string(options.max_bytes));
    if (min_bytes > max_bytes) throw std::invalid_argument("smallest slice size above the largest");

    Rng rng(options.seed);
    std::vector<Slice> slices;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const auto [begin, end] = units[u];
        if (end < begin || (end - begin) % kStep != 0)
            throw std::invalid_argument("unit " + std::to_string(u) + " is not a whole number of packets");
        if (begin == end) {
            slices.push_back({begin, 0, true, u});
            continue;
        }
        std::size_t size = 0;
        for (std::size_t pos = begin; pos < end;) {
            size = min_bytes == 0 ? max_bytes : rng.Between(min_bytes / kStep, max_bytes / kStep) * kStep;
            const std::size_t take = std::min(size, end - pos);
            slices.push_back({pos, take, false, u});
            pos += take;
        }
        // An 18-byte unit cut at 12 flags its 6-byte remainder; a 12-byte one has filled its
        // slice, so an empty slice follows.
        if (options.exact_fill_zlp && slices.back().length == size)
            slices.push_back({end, 0, true, u});
        else
            slices.back().last = true;
    }
    return slices;
}

}  // namespace velk::streamgen
