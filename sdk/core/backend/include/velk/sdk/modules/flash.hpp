#pragma once

// Flash memories of a device: the module interface with its info types, and the geometry helpers
// (CFI identification, vendor query and device geometry decoders, region lookups) that the flash
// modules share.

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "velk/named_type.hpp"
#include "velk/sdk/device_module.hpp"

namespace velk::sdk {

struct AddressPhantom {};
using Address = velk::NamedType<std::uint32_t, AddressPhantom>;

class IFlashControl : public DeviceModule {
public:
    struct Region {
        std::uint32_t start = 0;
        std::uint16_t sector_count = 0;
        std::uint32_t sector_size = 0;
        // 1: the region stands for 4-KiB parameter sectors reported in 64-KiB units.
        std::uint8_t parameter_sectors = 0;
        friend bool operator==(const Region&, const Region&) = default;
    };
    struct FlashInfo {
        std::string name;
        std::string part;
        std::uint32_t capacity = 0;
        std::uint16_t page_size = 0;
        std::vector<Region> regions;
    };

    using DeviceModule::DeviceModule;

    virtual std::error_code Info(FlashInfo& info) = 0;
    virtual std::error_code Read(Address address, std::span<std::uint8_t> data) = 0;
    // Programs one whole sector (the data is exactly the sector's size).
    virtual std::error_code ProgramSector(Address address, std::span<std::uint8_t> data) = 0;
    virtual std::error_code EraseSector(Address address) = 0;
};

namespace flashmem {

// CFI query identification.
struct IdString {
    std::uint16_t primary_table_address = 0;
    std::uint16_t primary_command_set = 0;
    std::uint16_t alternate_table_address = 0;
    std::uint16_t alternate_command_set = 0;
};

template <std::size_t Regions>
struct Geometry {
    struct EraseRegion {
        std::uint32_t sector_size = 0;
        std::uint32_t sector_count = 0;
    };
    std::uint32_t capacity = 0;
    std::uint16_t interface = 0;
    std::uint32_t page_size = 0;
    EraseRegion regions[Regions]{};
};

enum class ParamSectorsLocation : std::uint8_t { Bottom = 1, Top = 2 };

std::error_code DeserializeQueryId(std::span<const std::uint8_t> data, IdString& id);
// Copies the part text of an "ALT20" vendor table into `text` (at least 9 bytes), NUL-terminated
// inside the span.
std::error_code DeserializeExtVendorQuery(std::span<const std::uint8_t> data, std::span<char> text);
template <std::size_t Regions>
std::error_code DeserializeGeometry(std::span<const std::uint8_t> data, ParamSectorsLocation location,
                                    Geometry<Regions>& geometry);
extern template std::error_code DeserializeGeometry<2>(std::span<const std::uint8_t>, ParamSectorsLocation,
                                                       Geometry<2>&);

bool PointsToSectorStart(Address address, const IFlashControl::Region& region);
const IFlashControl::Region* AddressToRegion(Address address, const IFlashControl::FlashInfo& info);

}  // namespace flashmem

}  // namespace velk::sdk
