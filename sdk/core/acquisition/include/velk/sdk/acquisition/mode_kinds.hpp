#pragma once

// Which kind of data each chip operation mode delivers: what a unit's Data() holds, and so which
// reader of the C interface (or of the legacy one) hands it over. The one table of it.

#include <cstddef>

#include "velk/sdk/op_mode.hpp"

namespace velk::sdk::acquisition {

// The kind of a unit's results: the index of the alternative in AcquisitionDataView.
enum class DataKind : std::size_t {
    None = 0,
    Tpx2Frames = 1,
    ToaTot = 2,
    ItotEvCount = 3,
    BinnedItotEvCount = 4,
    ItotFragment = 5,
    EvCountFragment = 6,
};

struct ModeKind {
    TimepixOpMode mode;
    DataKind kind;
};

inline constexpr ModeKind kModeKinds[] = {
    {TimepixOpMode::EvCount8Bit, DataKind::Tpx2Frames},
    {TimepixOpMode::EvCount10Bit, DataKind::Tpx2Frames},
    {TimepixOpMode::EvCount14Bit, DataKind::Tpx2Frames},
    {TimepixOpMode::IToT8Bit, DataKind::Tpx2Frames},
    {TimepixOpMode::IToT10Bit, DataKind::Tpx2Frames},
    {TimepixOpMode::IToT14Bit, DataKind::Tpx2Frames},
    {TimepixOpMode::ToAToTDD, DataKind::ToaTot},
    {TimepixOpMode::ToAToTFBZS, DataKind::ToaTot},
    {TimepixOpMode::IToTEvCountZS, DataKind::ItotEvCount},
    {TimepixOpMode::ToAToTS, DataKind::ToaTot},
    {TimepixOpMode::IToTEvCountBin, DataKind::BinnedItotEvCount},
    {TimepixOpMode::EvCountImg, DataKind::EvCountFragment},
    {TimepixOpMode::IToTImg, DataKind::ItotFragment},
};

// The kind a mode number of the C interface delivers; None for numbers that are no mode.
constexpr DataKind KindOfModeNumber(long long number) noexcept {
    for (const ModeKind& row : kModeKinds)
        if (static_cast<long long>(row.mode) == number) return row.kind;
    return DataKind::None;
}

// The kind the mode delivers; None for Unknown and for values outside the enumeration.
constexpr DataKind KindOfMode(TimepixOpMode mode) noexcept { return KindOfModeNumber(static_cast<long long>(mode)); }

// The kinds of the binned scans: their modes take the scan parameters.
constexpr bool IsBinned(DataKind kind) noexcept {
    return kind == DataKind::BinnedItotEvCount || kind == DataKind::ItotFragment || kind == DataKind::EvCountFragment;
}

}  // namespace velk::sdk::acquisition
