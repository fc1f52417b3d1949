// libFuzzer target of the flash memories' decoders of what the device reports. The first byte
// picks the decoder, the rest is its input:
//  0: the CFI query identification ("QRY" and four u16 LE fields);
//  1: the vendor table with the part text (next byte: the text span's size, then the table);
//  2: the CFI geometry (next byte: bit 0 sets the parameter sectors on top, then the data);
//  3: the S25FS128S information reply (part text, capacity, page size, region records laid out
//     from address 0, all within the 32-bit address space), then the address look-ups over its
//     regions; a reply of more than 1024 bytes is cut there.
// Each result is compared with a decoding of the format done here; a refused input leaves the
// output as it was.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "velk/fuzz/check.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/log.hpp"
#include "velk/sdk/modules/flash.hpp"
#include "velk/sdk/modules/flash_s25fs128s.hpp"

namespace {

using namespace velk::sdk;
using Bytes = std::span<const std::uint8_t>;

std::uint16_t Le16(Bytes d, std::size_t at) { return static_cast<std::uint16_t>(d[at] + 256 * d[at + 1]); }
std::uint32_t Le32(Bytes d, std::size_t at) { return Le16(d, at) + 65536u * Le16(d, at + 2); }

void QueryId(Bytes d) {
    flashmem::IdString id{1, 2, 3, 4};
    const bool valid = d.size() >= 11 && d[0] == 'Q' && d[1] == 'R' && d[2] == 'Y';
    const std::error_code ec = flashmem::DeserializeQueryId(d, id);
    if (!valid) {
        VELK_FUZZ_CHECK(ec == std::errc::invalid_argument);
        VELK_FUZZ_CHECK(id.primary_table_address == 1 && id.primary_command_set == 2 &&
                        id.alternate_table_address == 3 && id.alternate_command_set == 4);
        return;
    }
    VELK_FUZZ_CHECK(!ec);
    VELK_FUZZ_CHECK(id.primary_command_set == Le16(d, 3) && id.primary_table_address == Le16(d, 5) &&
                    id.alternate_command_set == Le16(d, 7) && id.alternate_table_address == Le16(d, 9));
}

void VendorText(Bytes d) {
    if (d.empty()) return;
    const std::size_t text_size = d[0] % 20;
    d = d.subspan(1);
    std::vector<char> text(text_size, 'z');
    const std::vector<char> before = text;
    const bool valid = d.size() >= 16 && text_size >= 9 && std::memcmp(d.data(), "ALT20", 5) == 0 && d[5] == 0;
    const std::error_code ec = flashmem::DeserializeExtVendorQuery(d, text);
    if (!valid) {
        VELK_FUZZ_CHECK(ec == std::errc::invalid_argument && text == before);
        return;
    }
    VELK_FUZZ_CHECK(!ec);
    // Nine bytes of text, ended at the first unprintable one, the end within the span.
    std::vector<char> want = before;
    std::copy(d.begin() + 7, d.begin() + 16, want.begin());
    std::size_t end = 0;
    while (end < 9 && std::isprint(static_cast<unsigned char>(want[end])))
        ++end;
    want[std::min(end, text_size - 1)] = '\0';
    VELK_FUZZ_CHECK(text == want);
    VELK_FUZZ_CHECK(std::find(text.begin(), text.end(), '\0') - text.begin() <= 9);
}

void Geometry(Bytes d) {
    if (d.empty()) return;
    const auto location = (d[0] & 1) ? flashmem::ParamSectorsLocation::Top : flashmem::ParamSectorsLocation::Bottom;
    d = d.subspan(1);
    flashmem::Geometry<2> g;
    g.capacity = 7;
    g.regions[1].sector_size = 9;
    const std::size_t n = d.size() > 5 ? d[5] : 0;
    const bool valid = d.size() >= 10 && n <= 2 && d.size() - 6 >= 4 * n;
    const std::error_code ec = flashmem::DeserializeGeometry<2>(d, location, g);
    if (!valid) {
        VELK_FUZZ_CHECK(ec == std::errc::invalid_argument && g.capacity == 7 && g.regions[1].sector_size == 9);
        return;
    }
    VELK_FUZZ_CHECK(!ec);
    VELK_FUZZ_CHECK(g.capacity == std::uint32_t{1} << (d[0] % 32) && g.interface == Le16(d, 1) &&
                    g.page_size == std::uint32_t{1} << (d[3] % 32));
    flashmem::Geometry<2>::EraseRegion want[2]{};
    for (std::size_t k = 0; k < n; ++k) {
        want[k].sector_count = Le16(d, 6 + 4 * k) + 1u;
        const std::uint32_t units = Le16(d, 8 + 4 * k);
        want[k].sector_size = units == 0 ? 128 : units * 256;
    }
    if (location == flashmem::ParamSectorsLocation::Top) std::swap(want[0], want[1]);
    for (int k = 0; k < 2; ++k)
        VELK_FUZZ_CHECK(g.regions[k].sector_count == want[k].sector_count &&
                        g.regions[k].sector_size == want[k].sector_size);
}

struct ModelRegion {
    std::uint64_t start, count, size;
};

// The information reply: nullopt, with the reason, when a field reaches past the reply or a region
// beyond the 32-bit address space.
std::optional<std::vector<ModelRegion>> InfoModel(Bytes d, std::string& part, std::uint32_t& capacity,
                                                  std::uint16_t& page, std::string& refusal) {
    refusal = "Offset points to data behind the buffer";
    const auto zero = std::find(d.begin(), d.end(), 0);
    const std::size_t length = static_cast<std::size_t>(zero - d.begin());
    if (zero == d.end() || length + 6 > d.size()) return std::nullopt;
    part.assign(d.begin(), zero);
    capacity = Le32(d, length);
    page = Le16(d, length + 4);
    std::vector<ModelRegion> regions;
    std::uint64_t start = 0;
    for (std::size_t at = length + 6;; at += 6) {
        if (at + 6 > d.size()) return std::nullopt;
        const std::uint32_t size = Le32(d, at);
        const std::uint16_t count = Le16(d, at + 4);
        if (size == 0 || count == 0) return regions;
        const std::uint64_t end = start + std::uint64_t{count} * size;
        if (end > 0x100000000u) {
            char text[128];
            std::snprintf(text, sizeof text, "Flash memory region %zu ends at %#llx, beyond the 32-bit address space",
                          regions.size(), static_cast<unsigned long long>(end));
            refusal = text;
            return std::nullopt;
        }
        regions.push_back({start, count, size});
        start = end;
    }
}

void Info(Bytes d) {
    d = d.first(std::min<std::size_t>(d.size(), 1024));
    std::string part;
    std::uint32_t capacity = 0;
    std::uint16_t page = 0;
    std::string refusal;
    const auto regions = InfoModel(d, part, capacity, page, refusal);
    IFlashControl::FlashInfo info;
    try {
        info = FlashS25FS128S::DecodeInfo(d, "flash");
    } catch (const std::invalid_argument& e) {
        VELK_FUZZ_CHECK(!regions && e.what() == refusal);
        return;
    }
    VELK_FUZZ_CHECK(regions.has_value());
    VELK_FUZZ_CHECK(info.name == "flash" && info.part == part && info.capacity == capacity && info.page_size == page);
    VELK_FUZZ_CHECK(info.regions.size() == regions->size());
    for (std::size_t k = 0; k < regions->size(); ++k) {
        const IFlashControl::Region& r = info.regions[k];
        const ModelRegion& m = (*regions)[k];
        VELK_FUZZ_CHECK(r.start == m.start && r.sector_count == m.count && r.sector_size == m.size &&
                        r.parameter_sectors == 0);
    }

    // Look-ups at the edges of every region and of every sector next to them.
    std::vector<std::uint64_t> addresses{0, 0xFFFFFFFFu};
    for (const ModelRegion& m : *regions)
        for (std::uint64_t a : {m.start, m.start + m.size - 1, m.start + m.size, m.start + m.count * m.size - 1,
                                m.start + m.count * m.size, m.start + (m.count / 2) * m.size + 1})
            if (a <= 0xFFFFFFFFu) addresses.push_back(a);
    for (const std::uint64_t a : addresses) {
        const Address address(static_cast<std::uint32_t>(a));
        const ModelRegion* hit = nullptr;
        for (const ModelRegion& m : *regions)
            if (a >= m.start && a < m.start + m.count * m.size) {
                hit = &m;
                break;
            }
        const IFlashControl::Region* found = flashmem::AddressToRegion(address, info);
        VELK_FUZZ_CHECK((found == nullptr) == (hit == nullptr));
        if (hit) VELK_FUZZ_CHECK(found == &info.regions[static_cast<std::size_t>(hit - regions->data())]);
        for (std::size_t k = 0; k < regions->size(); ++k) {
            const ModelRegion& m = (*regions)[k];
            const bool start = a >= m.start && a < m.start + m.count * m.size && (a - m.start) % m.size == 0;
            VELK_FUZZ_CHECK(flashmem::PointsToSectorStart(address, info.regions[k]) == start);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Bytes body(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: QueryId(body); break;
        case 1: VendorText(body); break;
        case 2: Geometry(body); break;
        default: Info(body); break;
    }
    return 0;
}
