#pragma once

// The data-driven ToA/ToT modes: every pixel hit as {address, ToT, extended ToA} with the shutter
// start of its unit and the timestamps of the three TDC inputs. Mode 7 hands over each converted
// slice in stream order, mode 10 each block the sorter releases, in time order.
//
// A readout ends at the first slice that ends a shutter, or runs until aborted after
// ExpectFrames(-1).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "velk/sdk/acquisition/tpx3_data_driven.hpp"

namespace velk::sdk::acquisition {

namespace detail {

// The modes' own destructors stop a running readout: its threads call the modes' operations.
template <typename Pipeline>
class Tpx3DDToaTot : public Tpx3AcqDataDriven<Pipeline> {
public:
    static constexpr std::size_t kArenaSize = 1258291;

    Tpx3DDToaTot(Commands& commands, IArenaDataProvider& provider) : Tpx3AcqDataDriven<Pipeline>(commands, provider) {}

    // The record of the unit being handed over; zeros outside `on_data`.
    AcquisitionDataView Data() override { return static_cast<const ToaTotData*>(&record_); }
    // -1: the readout runs until aborted; any other count: it ends at the first end of shutter.
    std::error_code ExpectFrames(int count) override {
        endless_.store(count == -1);
        return {};
    }

protected:
    using Output = typename Pipeline::Output;

    std::error_code ApplyAcquisitionParams(const ReadoutParams&) override { return {}; }
    std::size_t RequiredArenaSize() const override { return kArenaSize; }
    bool NeedMoreData(bool last) override { return !last || endless_.load(); }
    void ClearData() override {
        record_ = ToaTotData{};
        tdcs_ = {};
    }

    template <typename Block>
    void Fill(const Block& block) {
        record_.packets = block.packets.get();
        record_.packet_count = block.count;
        record_.shutter_time = block.shutter_start;
        for (std::size_t i = 0; i < tdcs_.size(); ++i)
            tdcs_[i] = {block.tdc[i].data(), block.tdc[i].size()};
        record_.tdcs = tdcs_.data();
        record_.tdc_count = tdcs_.size();
    }

private:
    ToaTotData record_{};
    std::array<TdcTimestamps, 3> tdcs_{};
    std::atomic<bool> endless_{false};
};

}  // namespace detail

// Mode 7: the blocks in the order of the device's stream.
class Tpx3AcqDDToAToT final : public detail::Tpx3DDToaTot<tpx3_pipeline::ToaExtensionPipeline> {
public:
    using Tpx3DDToaTot::Tpx3DDToaTot;
    ~Tpx3AcqDDToAToT() override { Shutdown(); }

    const char* Name() const override { return "Timepix3 data-driven ToA+ToT acquisition"; }
    std::set<ITimepixChip::OpMode> SupportedModes() const override { return {ITimepixChip::OpMode::ToAToTDD}; }

protected:
    std::unique_ptr<tpx3_pipeline::ToaExtensionPipeline> BuildPipeline() override;
    // A block with pixels or TDC timestamps is a unit; an empty one is not.
    bool StoreData(Output& output) override;
    std::uint64_t PacketsOf(const Output& output) const override { return output.block ? output.block->count : 0; }
};

// Mode 10: the blocks sorted by time of arrival; every released block is a unit, also one
// without pixels.
class Tpx3AcqDDToAToTSorted final : public detail::Tpx3DDToaTot<tpx3_pipeline::ToaSortPipeline> {
public:
    using Tpx3DDToaTot::Tpx3DDToaTot;
    ~Tpx3AcqDDToAToTSorted() override { Shutdown(); }

    const char* Name() const override { return "Timepix3 data-driven sorted ToA+ToT acquisition"; }
    std::set<ITimepixChip::OpMode> SupportedModes() const override { return {ITimepixChip::OpMode::ToAToTS}; }

protected:
    std::unique_ptr<tpx3_pipeline::ToaSortPipeline> BuildPipeline() override;
    bool StoreData(Output& output) override;
    std::uint64_t PacketsOf(const Output& output) const override { return output.has_block ? output.count : 0; }
};

extern template class Tpx3AcqDataDriven<tpx3_pipeline::ToaExtensionPipeline>;
extern template class Tpx3AcqDataDriven<tpx3_pipeline::ToaSortPipeline>;
extern template class detail::Tpx3DDToaTot<tpx3_pipeline::ToaExtensionPipeline>;
extern template class detail::Tpx3DDToaTot<tpx3_pipeline::ToaSortPipeline>;

}  // namespace velk::sdk::acquisition
