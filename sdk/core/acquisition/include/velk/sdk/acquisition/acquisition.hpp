#pragma once

// The interface of every acquisition module: it turns the raw stream of the bulk IN endpoint into
// results for some chip operation modes and hands them over unit by unit on its own thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include "tpx3_pipeline/binning/scan_parameters.hpp"
#include "tpx3_pipeline/packets.hpp"
#include "velk/sdk/acquisition/counts.hpp"
#include "velk/sdk/acquisition/mode_kinds.hpp"
#include "velk/sdk/device_module.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"

namespace velk::sdk::acquisition {

// Bit mask given to StartReadout; the values of the C interface's acquisition mode flags.
enum class Flags : std::uint8_t {
    None = 0,
    Raw = 1,        // keep the raw USB buffers of each unit for RawData()
    Processed = 2,  // turn raw data into results
};
constexpr Flags operator|(Flags a, Flags b) noexcept {
    return static_cast<Flags>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Flags operator&(Flags a, Flags b) noexcept {
    return static_cast<Flags>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr bool HasFlag(Flags flags, Flags flag) noexcept { return (flags & flag) == flag && flag != Flags::None; }

enum class PixelDepth : std::uint8_t {
    Bit8Depth = 0,
    Bit10Depth = 1,
    Bit14Depth = 2,
    Bit48Depth = 3,
    UnknownDepth = 4,
};

enum class AbortType : std::uint8_t {
    WaitForData = 1,  // wait for data still in flight (kAbortWait), then stop
    Immediate = 2,    // stop at once
};

// How long AbortType::WaitForData waits before stopping.
inline constexpr std::chrono::milliseconds kAbortWait{90};

// Enumerator names for log lines; "<UNKNOWN>" for values outside the enumeration.
const char* ToString(PixelDepth depth) noexcept;
const char* ToString(AbortType type) noexcept;

// The records Data() points to. Each mirrors a public C record byte for byte.

// One decoded Timepix2 frame (velksdk_acq_tpx2_frame).
struct Tpx2Frame {
    const std::uint16_t* pixels = nullptr;
    std::uint64_t count = 0;
};
using Tpx2Frames = std::vector<Tpx2Frame>;

// The timestamps of one TDC (velksdk_acq_tpx3_tdc_toa).
struct TdcTimestamps {
    const std::uint64_t* timestamps = nullptr;
    std::uint64_t count = 0;
};

// ToA/ToT result (velksdk_acq_tpx3_acq_toa_tot).
struct ToaTotData {
    const tpx3_pipeline::raw_pkt_converter::dd_toa_tot::Packet* packets = nullptr;
    std::uint64_t packet_count = 0;
    std::uint64_t shutter_time = 0;
    TdcTimestamps* tdcs = nullptr;
    std::uint64_t tdc_count = 0;
};

// iToT/EvCount packets (velksdk_acq_pellory records).
struct ItotEvCountData {
    const tpx3_pipeline::raw_pkt_converter::seq_itot_event::Packet* packets = nullptr;
    std::uint64_t count = 0;
};

// Image fragments of the summed modes (velksdk_acq_tpx3_itot_fragment, ..._evcount_fragment).
struct ItotFragment {
    const std::uint64_t* values = nullptr;
    std::uint64_t count = 0;
};
struct EvCountFragment {
    const std::uint64_t* values = nullptr;
    std::uint64_t count = 0;
};

// One pixel of one bin (velksdk_acq_tpx3_bin_packet) and one bin (velksdk_acq_tpx3_bin).
struct BinPixel {
    std::uint32_t address = 0;
    std::uint32_t count = 0;
    std::uint32_t itot = 0;
};
struct Bin {
    const BinPixel* packets = nullptr;
    std::uint64_t count = 0;
};

// Binned iToT/EvCount result (velksdk_tpx3_acq_itot_evcount_bins).
struct BinnedItotEvCountData {
    ItotFragment itot_fragment;
    EvCountFragment evcount_fragment;
    const Bin* bins = nullptr;
    std::uint64_t bin_count = 0;
};

// The result of Data(): a constant pointer to a record owned by the module; the alternative's
// index is its DataKind (mode_kinds.hpp).
using AcquisitionDataView = std::variant<std::monostate, const Tpx2Frames*, const ToaTotData*, const ItotEvCountData*,
                                         const BinnedItotEvCountData*, const ItotFragment*, const EvCountFragment*>;

constexpr DataKind KindOf(const AcquisitionDataView& view) noexcept { return static_cast<DataKind>(view.index()); }

// Parameters of StartReadout: scan parameters for the binned and summed modes, none otherwise.
using ReadoutParams = std::variant<std::monostate, tpx3_pipeline::binning::ScanParameters>;

class IAcquisition : public DeviceModule {
public:
    using DeviceModule::DeviceModule;
    // Called once per data unit on the module's thread with the module itself.
    using DataCallback = std::function<void(IAcquisition&)>;

    // Starts the module's provider and threads. A refused or failed start leaves the module idle.
    // `on_data` must not be empty. An already running module refuses with EINPROGRESS. What the
    // device still holds of an earlier readout is read and dropped first (logged, and counted as
    // received and dropped), before anything can open a shutter of this one.
    virtual std::error_code StartReadout(const ITimepixChip::ChipInfo& info, Flags flags, const ReadoutParams& params,
                                         DataCallback on_data) = 0;
    // Blocks until the module's threads have ended (at most about `timeout` where the module
    // honours it); the error that ended the readout, success for a normal end.
    virtual std::error_code AwaitReadoutEnd(std::chrono::duration<double> timeout) = 0;
    virtual std::error_code SetPixelDepth(PixelDepth depth) = 0;
    // Stops the module's threads and provider; collect them with AwaitReadoutEnd afterwards.
    virtual std::error_code AbortReadout(AbortType type) = 0;
    // The results and raw buffers of the unit being handed over; valid only inside on_data. The
    // kind of Data() never changes; before a unit the record holds zeros.
    virtual AcquisitionDataView Data() = 0;
    virtual const std::vector<std::span<std::byte>>& RawData() = 0;
    // Frames after which the readout ends by itself, -1 for a readout until aborted.
    virtual std::error_code ExpectFrames(int count) = 0;
    virtual bool IsRunning() const = 0;
    virtual std::set<ITimepixChip::OpMode> SupportedModes() const = 0;
    // What the running or last readout received, delivered and dropped; reset by a start.
    virtual AcquisitionCounts Counts() const = 0;
};

}  // namespace velk::sdk::acquisition
