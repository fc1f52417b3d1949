#pragma once

// The binned scan modes: every shutter is one scan line of `width` bins of `dwell` ToA units
// from its shutter start; the hits of each bin are summed. Mode 11 gives per bin the hit count,
// the ToT sum and one record per hit pixel, mode 12 the hit counts, mode 13 the ToT sums. A
// readout ends by itself after `height` lines; the bins of one line may come over several calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "tpx3_pipeline/binning/bin_writer.hpp"
#include "tpx3_pipeline/binning/scan_parameters.hpp"
#include "velk/sdk/acquisition/tpx3_data_driven.hpp"

namespace velk::sdk::acquisition {

namespace detail {

// The modes' own destructors stop a running readout: its threads call the modes' operations.
template <typename W>
class Tpx3DDBinned : public Tpx3AcqDataDriven<tpx3_pipeline::BinningPipeline<W>> {
    using Base = Tpx3AcqDataDriven<tpx3_pipeline::BinningPipeline<W>>;

public:
    static constexpr std::size_t kArenaSize = 0x600000;

    Tpx3DDBinned(Commands& commands, IArenaDataProvider& provider) : Base(commands, provider) {}

    // The count is not used: a scan ends after its lines.
    std::error_code ExpectFrames(int) override { return {}; }

    const tpx3_pipeline::binning::ScanParameters& Scan() const noexcept { return scan_; }

protected:
    using Output = typename Base::Output;

    // Takes the scan parameters (EINVAL without them, or for a zero dwell, width or height) and
    // begins a new scan: the line counter starts at 0.
    std::error_code ApplyAcquisitionParams(const ReadoutParams& params) override;
    std::unique_ptr<tpx3_pipeline::BinningPipeline<W>> BuildPipeline() override {
        return tpx3_pipeline::dd_toa_tot::factory::CreateBinningPipeline<W>(scan_);
    }
    std::size_t RequiredArenaSize() const override { return kArenaSize; }
    // Counts the lines; false once `height` lines have ended.
    bool NeedMoreData(bool last) override;

private:
    tpx3_pipeline::binning::ScanParameters scan_{};
    std::uint32_t lines_ = 0;
};

}  // namespace detail

// Mode 11: per bin its hit count, ToT sum and pixel records.
class Tpx3AcqDDiToTEvCountBins final : public detail::Tpx3DDBinned<tpx3_pipeline::binning::BinWriterPackets> {
public:
    using Tpx3DDBinned::Tpx3DDBinned;
    ~Tpx3AcqDDiToTEvCountBins() override { Shutdown(); }

    const char* Name() const override {
        return "Timepix3 data-driven integrated time over threshold binned acquisition";
    }
    std::set<ITimepixChip::OpMode> SupportedModes() const override { return {ITimepixChip::OpMode::IToTEvCountBin}; }
    AcquisitionDataView Data() override { return static_cast<const BinnedItotEvCountData*>(&record_); }

protected:
    bool StoreData(Output& output) override;
    void ClearData() override {
        record_ = BinnedItotEvCountData{};
        bins_.clear();
    }
    std::uint64_t PacketsOf(const Output& output) const override { return output.result.bins.size(); }

private:
    BinnedItotEvCountData record_{};
    std::vector<Bin> bins_;
};

// Mode 12: the hit count of every bin.
class Tpx3AcqDDEvCountSum final : public detail::Tpx3DDBinned<tpx3_pipeline::binning::BinWriterCountSums> {
public:
    using Tpx3DDBinned::Tpx3DDBinned;
    ~Tpx3AcqDDEvCountSum() override { Shutdown(); }

    const char* Name() const override { return "Timepix3 data-driven event counts summed acquisition"; }
    std::set<ITimepixChip::OpMode> SupportedModes() const override { return {ITimepixChip::OpMode::EvCountImg}; }
    AcquisitionDataView Data() override { return static_cast<const EvCountFragment*>(&record_); }

protected:
    bool StoreData(Output& output) override;
    void ClearData() override { record_ = EvCountFragment{}; }
    std::uint64_t PacketsOf(const Output& output) const override { return output.result.size(); }

private:
    EvCountFragment record_{};
};

// Mode 13: the ToT sum of every bin.
class Tpx3AcqDDIToTSum final : public detail::Tpx3DDBinned<tpx3_pipeline::binning::BinWriterItotSums> {
public:
    using Tpx3DDBinned::Tpx3DDBinned;
    ~Tpx3AcqDDIToTSum() override { Shutdown(); }

    const char* Name() const override {
        return "Timepix3 data-driven integrated time over threshold summed acquisition";
    }
    std::set<ITimepixChip::OpMode> SupportedModes() const override { return {ITimepixChip::OpMode::IToTImg}; }
    AcquisitionDataView Data() override { return static_cast<const ItotFragment*>(&record_); }

protected:
    bool StoreData(Output& output) override;
    void ClearData() override { record_ = ItotFragment{}; }
    std::uint64_t PacketsOf(const Output& output) const override { return output.result.size(); }

private:
    ItotFragment record_{};
};

extern template class Tpx3AcqDataDriven<tpx3_pipeline::BinningPipeline<tpx3_pipeline::binning::BinWriterPackets>>;
extern template class Tpx3AcqDataDriven<tpx3_pipeline::BinningPipeline<tpx3_pipeline::binning::BinWriterCountSums>>;
extern template class Tpx3AcqDataDriven<tpx3_pipeline::BinningPipeline<tpx3_pipeline::binning::BinWriterItotSums>>;
extern template class detail::Tpx3DDBinned<tpx3_pipeline::binning::BinWriterPackets>;
extern template class detail::Tpx3DDBinned<tpx3_pipeline::binning::BinWriterCountSums>;
extern template class detail::Tpx3DDBinned<tpx3_pipeline::binning::BinWriterItotSums>;

}  // namespace velk::sdk::acquisition
