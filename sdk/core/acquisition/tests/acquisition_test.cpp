// The acquisition module interface: its value types and the records behind Data(), which the C
// readers see through the public records.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "velk/sdk/acquisition/acquisition.hpp"
#include "velksdk/acquisition.h"

namespace {

namespace acq = velk::sdk::acquisition;

// Same size and the same offset of every field: the C readers reinterpret the records.
#define SAME_FIELD(cpp, c, cpp_field, c_field) \
    static_assert(offsetof(cpp, cpp_field) == offsetof(c, c_field) && sizeof(cpp::cpp_field) == sizeof(c::c_field))

static_assert(sizeof(acq::Tpx2Frame) == sizeof(velksdk_acq_tpx2_frame));
SAME_FIELD(acq::Tpx2Frame, velksdk_acq_tpx2_frame, pixels, pixels);
SAME_FIELD(acq::Tpx2Frame, velksdk_acq_tpx2_frame, count, pixel_count);
static_assert(sizeof(acq::TdcTimestamps) == sizeof(velksdk_acq_tpx3_tdc_toa));
SAME_FIELD(acq::TdcTimestamps, velksdk_acq_tpx3_tdc_toa, count, count);
static_assert(sizeof(acq::ToaTotData) == sizeof(velksdk_acq_tpx3_acq_toa_tot));
SAME_FIELD(acq::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, packets, packets);
SAME_FIELD(acq::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, packet_count, packet_count);
SAME_FIELD(acq::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, shutter_time, shutter_time);
SAME_FIELD(acq::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, tdcs, tdcs);
SAME_FIELD(acq::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, tdc_count, tdc_count);
static_assert(sizeof(tpx3_pipeline::raw_pkt_converter::dd_toa_tot::Packet) == sizeof(velksdk_acq_tessiv_packet));
static_assert(sizeof(acq::ItotEvCountData) == sizeof(velksdk_acq_tpx3_itot_fragment));
static_assert(sizeof(tpx3_pipeline::raw_pkt_converter::seq_itot_event::Packet) == sizeof(velksdk_acq_pellory));
SAME_FIELD(acq::ItotFragment, velksdk_acq_tpx3_itot_fragment, count, count);
SAME_FIELD(acq::EvCountFragment, velksdk_acq_tpx3_evcount_fragment, count, count);
static_assert(sizeof(acq::BinPixel) == sizeof(velksdk_acq_tpx3_bin_packet));
SAME_FIELD(acq::BinPixel, velksdk_acq_tpx3_bin_packet, count, count);
SAME_FIELD(acq::BinPixel, velksdk_acq_tpx3_bin_packet, itot, itot);
static_assert(sizeof(acq::Bin) == sizeof(velksdk_acq_tpx3_bin));
static_assert(sizeof(acq::BinnedItotEvCountData) == sizeof(velksdk_tpx3_acq_itot_evcount_bins));
SAME_FIELD(acq::BinnedItotEvCountData, velksdk_tpx3_acq_itot_evcount_bins, evcount_fragment, evcount_fragment);
SAME_FIELD(acq::BinnedItotEvCountData, velksdk_tpx3_acq_itot_evcount_bins, bins, bins);
SAME_FIELD(acq::BinnedItotEvCountData, velksdk_tpx3_acq_itot_evcount_bins, bin_count, bin_count);
static_assert(sizeof(std::uint32_t) * 3 == sizeof(acq::BinPixel));

static_assert(static_cast<int>(acq::Flags::Raw) == VELKSDK_ACQ_MODE_RAW);
static_assert(static_cast<int>(acq::Flags::Processed) == VELKSDK_ACQ_MODE_PROCESSED);

TEST(AcquisitionInterface, ViewKindsAreTheAlternativeIndices) {
    static const acq::Tpx2Frames frames;
    static const acq::ToaTotData toa_tot;
    static const acq::BinnedItotEvCountData binned;
    static const acq::EvCountFragment evcount;
    EXPECT_EQ(acq::KindOf(acq::AcquisitionDataView{}), acq::DataKind::None);
    EXPECT_EQ(acq::KindOf(acq::AcquisitionDataView{&frames}), acq::DataKind::Tpx2Frames);
    EXPECT_EQ(acq::KindOf(acq::AcquisitionDataView{&toa_tot}), acq::DataKind::ToaTot);
    EXPECT_EQ(acq::KindOf(acq::AcquisitionDataView{&binned}), acq::DataKind::BinnedItotEvCount);
    EXPECT_EQ(acq::KindOf(acq::AcquisitionDataView{&evcount}), acq::DataKind::EvCountFragment);
    // A record before the first unit holds zeros.
    EXPECT_EQ(toa_tot.packets, nullptr);
    EXPECT_EQ(toa_tot.packet_count, 0u);
    EXPECT_EQ(binned.bins, nullptr);
}

TEST(AcquisitionInterface, EnumeratorNames) {
    EXPECT_STREQ(acq::ToString(acq::PixelDepth::Bit14Depth), "Bit14Depth");
    EXPECT_STREQ(acq::ToString(acq::PixelDepth::UnknownDepth), "UnknownDepth");
    EXPECT_STREQ(acq::ToString(static_cast<acq::PixelDepth>(9)), "<UNKNOWN>");
    EXPECT_STREQ(acq::ToString(acq::AbortType::WaitForData), "WaitForData");
    EXPECT_STREQ(acq::ToString(static_cast<acq::AbortType>(0)), "<UNKNOWN>");
    EXPECT_TRUE(acq::HasFlag(acq::Flags::Raw | acq::Flags::Processed, acq::Flags::Processed));
    EXPECT_FALSE(acq::HasFlag(acq::Flags::Raw, acq::Flags::Processed));
}

}  // namespace
