// Decoders of the flash geometry helpers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "velk/sdk/modules/flash.hpp"

namespace {

using namespace velk::sdk;
using Bytes = std::vector<std::uint8_t>;

TEST(FlashMem, QueryId) {
    flashmem::IdString id;
    // Behind the "QRY" mark come four little-endian 16-bit fields: 2, 0x40, 0 and 0x51.
    const Bytes good = {'Q', 'R', 'Y', 0x02, 0x00, 0x40, 0x00, 0x00, 0x00, 0x51, 0x00};
    ASSERT_FALSE(flashmem::DeserializeQueryId(good, id));
    EXPECT_EQ(id.primary_command_set, 2);
    EXPECT_EQ(id.primary_table_address, 0x40);
    EXPECT_EQ(id.alternate_table_address, 0x51);
    Bytes bad = good;
    bad[1] = 'X';
    EXPECT_EQ(flashmem::DeserializeQueryId(bad, id), std::errc::invalid_argument);
    // The structure takes 11 bytes, so 10 are one too few.
    EXPECT_EQ(flashmem::DeserializeQueryId(std::span(good).first(10), id), std::errc::invalid_argument);
}

TEST(FlashMem, VendorQueryTextStaysInsideItsSpan) {
    // Seven bytes of header come before the text, which fills the remaining nine.
    Bytes data = {'A', 'L', 'T', '2', '0', 0x00, 0x0F, 'S', '2', '5', 'F', 'L', '1', '2', '8', 'S'};
    std::array<char, 16> text{};
    ASSERT_FALSE(flashmem::DeserializeExtVendorQuery(data, text));
    EXPECT_STREQ(text.data(), "S25FL128S");
    // Nine printable bytes into a nine-byte span: the terminator replaces the last one.
    std::array<char, 10> guard{};
    // The tenth byte lies outside the span handed over, so a terminator written one place too far
    // would overwrite the mark.
    guard[9] = 'G';
    ASSERT_FALSE(flashmem::DeserializeExtVendorQuery(data, std::span(guard).first(9)));
    EXPECT_EQ(std::string(guard.data(), 8), "S25FL128");
    EXPECT_EQ(guard[8], '\0');
    EXPECT_EQ(guard[9], 'G');
    // An unprintable byte ends the text early.
    data[10] = 0x01;
    ASSERT_FALSE(flashmem::DeserializeExtVendorQuery(data, text));
    // Index 10 is the fourth text byte, so the three before it remain.
    EXPECT_STREQ(text.data(), "S25");

    Bytes bad = data;
    bad[5] = 1;
    EXPECT_EQ(flashmem::DeserializeExtVendorQuery(bad, text), std::errc::invalid_argument);
    EXPECT_EQ(flashmem::DeserializeExtVendorQuery(std::span(data).first(15), text), std::errc::invalid_argument);
    std::array<char, 8> small{};
    // The text now stops after three characters, yet eight bytes are still refused: the span has
    // to hold the full nine-byte field, whatever the text turns out to be.
    EXPECT_EQ(flashmem::DeserializeExtVendorQuery(data, small), std::errc::invalid_argument);
}

TEST(FlashMem, Geometry) {
    // Sizes are stored as powers of two or in reduced form: 0x18 means 2^24 bytes and 8 means
    // pages of 2^8. A region holds its count less one and its sector size in units of 256 bytes,
    // so 0x1F and 0x10 give 32 sectors of 4096 bytes.
    const Bytes two = {0x18, 0x02, 0x01, 0x08, 0x00, 0x02, 0x1F, 0x00, 0x10, 0x00, 0xFD, 0x00, 0x00, 0x01};
    flashmem::Geometry<2> g;
    ASSERT_FALSE(flashmem::DeserializeGeometry<2>(two, flashmem::ParamSectorsLocation::Bottom, g));
    EXPECT_EQ(g.capacity, 0x1000000u);
    EXPECT_EQ(g.interface, 0x0102);
    EXPECT_EQ(g.page_size, 256u);
    EXPECT_EQ(g.regions[0].sector_count, 32u);
    EXPECT_EQ(g.regions[0].sector_size, 4096u);
    EXPECT_EQ(g.regions[1].sector_count, 254u);
    EXPECT_EQ(g.regions[1].sector_size, 65536u);
    // With the parameter sectors at the top the same bytes are read with the regions exchanged, so
    // the large sectors come first in address order.
    ASSERT_FALSE(flashmem::DeserializeGeometry<2>(two, flashmem::ParamSectorsLocation::Top, g));
    EXPECT_EQ(g.regions[0].sector_count, 254u);
    EXPECT_EQ(g.regions[1].sector_size, 4096u);

    Bytes zero_size = {0x10, 0, 0, 0x08, 0, 0x01, 0x00, 0x00, 0x00, 0x00};
    ASSERT_FALSE(flashmem::DeserializeGeometry<2>(zero_size, flashmem::ParamSectorsLocation::Bottom, g));
    // A stored sector size of zero stands for 128 bytes.
    EXPECT_EQ(g.regions[0].sector_size, 128u);
    // `g` still held two regions from the call before. The data now describes one, and the unused
    // entry has to be cleared rather than keep its old size.
    EXPECT_EQ(g.regions[1].sector_size, 0u);

    Bytes three = two;
    // Three regions do not fit the two entries of the result and are refused, not cut to two.
    three[5] = 3;
    EXPECT_EQ(flashmem::DeserializeGeometry<2>(three, flashmem::ParamSectorsLocation::Bottom, g),
              std::errc::invalid_argument);
    EXPECT_EQ(flashmem::DeserializeGeometry<2>(std::span(two).first(13), flashmem::ParamSectorsLocation::Bottom, g),
              std::errc::invalid_argument);
    EXPECT_EQ(flashmem::DeserializeGeometry<2>(std::span(two).first(9), flashmem::ParamSectorsLocation::Bottom, g),
              std::errc::invalid_argument);
}

TEST(FlashMem, RegionLookups) {
    IFlashControl::FlashInfo info;
    // The regions join without a gap: the first ends at 0x1FFFF and the second runs from 0x20000
    // to 0xFFFFFF, so 0x1000000 belongs to neither.
    info.regions = {{0, 2, 0x10000, 1}, {0x20000, 254, 0x10000, 0}};
    EXPECT_EQ(flashmem::AddressToRegion(Address(0x1FFFF), info), &info.regions[0]);
    EXPECT_EQ(flashmem::AddressToRegion(Address(0x20000), info), &info.regions[1]);
    EXPECT_EQ(flashmem::AddressToRegion(Address(0x1000000), info), nullptr);
    EXPECT_TRUE(flashmem::PointsToSectorStart(Address(0x30000), info.regions[1]));
    EXPECT_FALSE(flashmem::PointsToSectorStart(Address(0x30001), info.regions[1]));
    // The address is a multiple of the sector size but lies below the region, so alignment alone
    // is not enough.
    EXPECT_FALSE(flashmem::PointsToSectorStart(Address(0x10000), info.regions[1]));
    // A region that reaches the top of the address space.
    const IFlashControl::Region top{0xFFFF0000, 1, 0x10000, 0};
    // The end of this region is 0x100000000, which wraps to 0 in 32 bits. A comparison with an end
    // computed that way would reject the region's own start.
    EXPECT_TRUE(flashmem::PointsToSectorStart(Address(0xFFFF0000), top));
}

}  // namespace
