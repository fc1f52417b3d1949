/*
 * Decodes the CFI tables that a flash chip returns and finds the region and sector an address
 * belongs to. The decoders check lengths and markers before they read, and report bad data as
 * invalid_argument without touching their output. The lookups treat a region's end as exclusive.
 */
#include <algorithm>
#include <cctype>
#include <utility>

#include "velk/sdk/modules/flash.hpp"

namespace velk::sdk::flashmem {

namespace {

// Low byte first: 0x00, 0x01 gives 256. The caller must have checked that at + 1 lies inside the
// data.
std::uint16_t U16(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

std::error_code Invalid() { return std::make_error_code(std::errc::invalid_argument); }

// End of a region in 64 bits, so that a region reaching the top of the address space still counts.
std::uint64_t RegionEnd(const IFlashControl::Region& region) {
    // A 64-KiB region at 0xFFFF0000 ends at 0x100000000, which would wrap to 0 in 32 bits.
    return std::uint64_t{region.start} + std::uint64_t{region.sector_count} * region.sector_size;
}

}  // namespace

std::error_code DeserializeQueryId(std::span<const std::uint8_t> data, IdString& id) {
    if (data.size() < 11 || data[0] != 0x51 || data[1] != 0x52 || data[2] != 0x59) return Invalid();
    id.primary_command_set = U16(data, 3);
    id.primary_table_address = U16(data, 5);
    id.alternate_command_set = U16(data, 7);
    id.alternate_table_address = U16(data, 9);
    return {};
}

std::error_code DeserializeExtVendorQuery(std::span<const std::uint8_t> data, std::span<char> text) {
    static constexpr std::uint8_t kHeader[] = {0x41, 0x4C, 0x54, 0x32, 0x30};
    if (data.size() < 16 || text.size() < 9 || !std::equal(std::begin(kHeader), std::end(kHeader), data.begin()) ||
        data[5] != 0)
        return Invalid();
    // Copies the nine bytes at offsets 7 to 15, hence the minimum sizes of 16 and 9 checked above.
    std::copy(data.begin() + 7, data.begin() + 16, text.begin());
    // Terminate at the first unprintable byte, within the span.
    std::size_t end = 0;
    // One place is kept for the terminator, so a 9-byte span holds at most 8 characters.
    while (end < 9 && end + 1 < text.size() && std::isprint(static_cast<unsigned char>(text[end])))
        ++end;
    text[end] = '\0';
    return {};
}

template <std::size_t Regions>
std::error_code DeserializeGeometry(std::span<const std::uint8_t> data, ParamSectorsLocation location,
                                    Geometry<Regions>& geometry) {
    if (data.size() < 10) return Invalid();
    const std::size_t count = data[5];
    if (count > Regions || data.size() - 6 < 4 * count) return Invalid();
    Geometry<Regions> g{};
    // The byte is a power of two: 24 gives 16 MiB. The modulo keeps the shift below 32, where it
    // is defined.
    g.capacity = 1u << (data[0] % 32);
    g.interface = U16(data, 1);
    g.page_size = 1u << (data[3] % 32);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = 6 + 4 * k;
        // The table stores the count less one, so 31 means 32 sectors.
        g.regions[k].sector_count = std::uint32_t{U16(data, at)} + 1;
        const std::uint16_t size = U16(data, at + 2);
        // Sizes come in units of 256 bytes: 16 gives 4096. Zero is the special case for 128 bytes.
        g.regions[k].sector_size = size == 0 ? 128u : std::uint32_t{size} * 256u;
    }
    if constexpr (Regions == 2) {
        if (location == ParamSectorsLocation::Top) std::swap(g.regions[0], g.regions[1]);
    }
    geometry = g;
    return {};
}

template std::error_code DeserializeGeometry<2>(std::span<const std::uint8_t>, ParamSectorsLocation, Geometry<2>&);

bool PointsToSectorStart(Address address, const IFlashControl::Region& region) {
    const std::uint32_t a = address.get();
    if (region.sector_size == 0 || a < region.start || a >= RegionEnd(region)) return false;
    return (a - region.start) % region.sector_size == 0;
}

// The result points into info.regions, so it is valid only while that vector lives unchanged; null
// means no region matches.
const IFlashControl::Region* AddressToRegion(Address address, const IFlashControl::FlashInfo& info) {
    for (const IFlashControl::Region& region : info.regions)
        if (address.get() >= region.start && address.get() < RegionEnd(region)) return &region;
    return nullptr;
}

}  // namespace velk::sdk::flashmem
