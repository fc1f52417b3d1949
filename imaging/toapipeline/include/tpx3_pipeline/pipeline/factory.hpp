#pragma once

// The pipelines of the data-driven Timepix3 modes.

#include <memory>

#include "tpx3_pipeline/binning/bin_writer.hpp"
#include "tpx3_pipeline/binning/scan_parameters.hpp"
#include "tpx3_pipeline/pipeline/data_pipeline.hpp"
#include "tpx3_pipeline/pipeline/steps.hpp"

namespace tpx3_pipeline {

// Converts and extends; one result per slice, in stream order.
using ToaExtensionPipeline = DataPipeline<DataEntryStep, ExtendToasFinalStep>;
// Converts, extends and sorts; one result per block the sorter releases.
using ToaSortPipeline = DataPipeline<DataEntryStep, ExtendToasStep, SortToasFinalStep>;
// Converts, extends, sorts and bins; one result per slice with the bins it closed.
template <typename W>
using BinningPipeline = DataPipeline<DataEntryStep, ExtendToasStep, SortToasStep, BinningFinalStep<W>>;

extern template class DataPipeline<DataEntryStep, ExtendToasFinalStep>;
extern template class DataPipeline<DataEntryStep, ExtendToasStep, SortToasFinalStep>;
extern template class DataPipeline<DataEntryStep, ExtendToasStep, SortToasStep,
                                   BinningFinalStep<binning::BinWriterPackets>>;
extern template class DataPipeline<DataEntryStep, ExtendToasStep, SortToasStep,
                                   BinningFinalStep<binning::BinWriterCountSums>>;
extern template class DataPipeline<DataEntryStep, ExtendToasStep, SortToasStep,
                                   BinningFinalStep<binning::BinWriterItotSums>>;

namespace dd_toa_tot::factory {

// New pipelines, not started.
std::unique_ptr<ToaExtensionPipeline> CreateToaExtensionPipeline();
std::unique_ptr<ToaSortPipeline> CreateToaSortPipeline();
// Throws std::invalid_argument for scan parameters that cannot describe a scan (a zero dwell,
// width or height, or a line longer than the 64-bit time range).
template <typename W>
std::unique_ptr<BinningPipeline<W>> CreateBinningPipeline(const binning::ScanParameters& scan);

extern template std::unique_ptr<BinningPipeline<binning::BinWriterPackets>>
CreateBinningPipeline<binning::BinWriterPackets>(const binning::ScanParameters&);
extern template std::unique_ptr<BinningPipeline<binning::BinWriterCountSums>>
CreateBinningPipeline<binning::BinWriterCountSums>(const binning::ScanParameters&);
extern template std::unique_ptr<BinningPipeline<binning::BinWriterItotSums>>
CreateBinningPipeline<binning::BinWriterItotSums>(const binning::ScanParameters&);

}  // namespace dd_toa_tot::factory
}  // namespace tpx3_pipeline
