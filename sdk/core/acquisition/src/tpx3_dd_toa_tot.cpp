#include "velk/sdk/acquisition/tpx3_dd_toa_tot.hpp"

#include <algorithm>

namespace velk::sdk::acquisition {

namespace detail {

template class Tpx3DDToaTot<tpx3_pipeline::ToaExtensionPipeline>;
template class Tpx3DDToaTot<tpx3_pipeline::ToaSortPipeline>;

}  // namespace detail

std::unique_ptr<tpx3_pipeline::ToaExtensionPipeline> Tpx3AcqDDToAToT::BuildPipeline() {
    return tpx3_pipeline::dd_toa_tot::factory::CreateToaExtensionPipeline();
}

bool Tpx3AcqDDToAToT::StoreData(Output& output) {
    if (!output.block) return false;
    const auto& block = *output.block;
    // TDC timestamps are data of their own: a slice that holds only them is still handed over.
    const bool has_tdc = std::any_of(block.tdc.begin(), block.tdc.end(), [](const auto& t) { return !t.empty(); });
    if (block.count == 0 && !has_tdc) return false;
    Fill(block);
    return true;
}

std::unique_ptr<tpx3_pipeline::ToaSortPipeline> Tpx3AcqDDToAToTSorted::BuildPipeline() {
    return tpx3_pipeline::dd_toa_tot::factory::CreateToaSortPipeline();
}

bool Tpx3AcqDDToAToTSorted::StoreData(Output& output) {
    // The end item of a run whose sorter held nothing carries no block.
    if (!output.has_block) return false;
    Fill(output);
    return true;
}

}  // namespace velk::sdk::acquisition
