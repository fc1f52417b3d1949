// The acquisition module interface: its value types, the records behind Data() (their layout
// against the public C records is checked where the C readers hand them out) and the table of
// which kind of data each mode delivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/mode_kinds.hpp"

namespace {

namespace acq = velk::sdk::acquisition;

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

TEST(AcquisitionInterface, EveryModeDeliversOneKind) {
    using velk::sdk::TimepixOpMode;
    const auto last = static_cast<int>(TimepixOpMode::IToTImg);
    for (int number = 1; number <= last; ++number) {
        const auto mode = static_cast<TimepixOpMode>(number);
        SCOPED_TRACE(number);
        EXPECT_EQ(std::count_if(std::begin(acq::kModeKinds), std::end(acq::kModeKinds),
                                [mode](const acq::ModeKind& row) { return row.mode == mode; }),
                  1);
        EXPECT_NE(acq::KindOfMode(mode), acq::DataKind::None);
        EXPECT_EQ(acq::KindOfModeNumber(number), acq::KindOfMode(mode));
        // The scans with scan parameters are the last three modes, and only they.
        EXPECT_EQ(acq::IsBinned(acq::KindOfMode(mode)), number > last - 3);
    }
    EXPECT_EQ(std::size(acq::kModeKinds), static_cast<std::size_t>(last));
    EXPECT_EQ(acq::KindOfMode(TimepixOpMode::Unknown), acq::DataKind::None);
    EXPECT_EQ(acq::KindOfModeNumber(last + 1), acq::DataKind::None);
    EXPECT_EQ(acq::KindOfModeNumber(256 + 7), acq::DataKind::None);
    EXPECT_EQ(acq::KindOfModeNumber(-1), acq::DataKind::None);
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
