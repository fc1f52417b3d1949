/*
 * Builds the pipelines for ToA extension, sorting and binning, and supplies what they need at
 * start and stop. Each factory prefaults part of the packet ring, creates an input and an output
 * queue, and passes both to the pipeline while the first and last steps get plain pointers to
 * them. The steps therefore must not use the queues after the pipeline has let them go.
 */
#include "tpx3_pipeline/pipeline/data_pipeline.hpp"

#include <algorithm>
#include <new>
#include <thread>

#include "tpx3_pipeline/memory_allocator.hpp"
#include "tpx3_pipeline/pipeline/factory.hpp"

namespace tpx3_pipeline {

namespace detail {

// Builds the entry that ends a run. Only the arena is optional: if its mapping fails the slice
// remains without one, whereas a failure to allocate the slice itself still throws.
common::DataEntry MakeEndEntry(common::Command kind) {
    common::DataEntry entry;
    entry.kind = kind;
    entry.slice = std::make_unique<ArenaSlice>();
    try {
        entry.slice->arena = std::make_shared<Arena>(Arena::Settings{0x3000, 0x3000});
        entry.slice->data = entry.slice->arena->Data();
    } catch (const std::exception& e) {
        // The entry needs no bytes; the stop must not fail for want of a mapping.
        VELK_LOG_WARN("No arena for the pipeline's %s entry: %s.", kind == common::Command::Stop ? "stop" : "terminate",
                      e.what());
    }
    return entry;
}

std::size_t RingWarmBytes(std::size_t tokens) noexcept {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // The clamp keeps the product between 48 MiB and 1536 MiB; 16 tokens give 16 * 6 = 96 MiB.
    return std::clamp<std::size_t>(tokens, 8, 256) * 6 * kMiB;
}

void WarmPacketRing() noexcept {
    try {
        raw_pkt_converter::ArenaAllocatorSingleton::GetInstance()->Prefault(RingWarmBytes(PipelineTokenLimit()));
    } catch (const std::exception&) {
        // The conversion meets the same refusal and reports it.
    }
}

std::size_t PipelineTokenLimit() noexcept {
    // The standard lets hardware_concurrency return 0 when the number is unknown, hence the
    // fallback to 8.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 8 : n;
}

}  // namespace detail

template class DataPipeline<DataEntryStep, ExtendToasFinalStep>;
template class DataPipeline<DataEntryStep, ExtendToasStep, SortToasFinalStep>;
template class DataPipeline<DataEntryStep, ExtendToasStep, SortToasStep, BinningFinalStep<binning::BinWriterPackets>>;
template class DataPipeline<DataEntryStep, ExtendToasStep, SortToasStep, BinningFinalStep<binning::BinWriterCountSums>>;
template class DataPipeline<DataEntryStep, ExtendToasStep, SortToasStep, BinningFinalStep<binning::BinWriterItotSums>>;

namespace dd_toa_tot::factory {

std::unique_ptr<ToaExtensionPipeline> CreateToaExtensionPipeline() {
    detail::WarmPacketRing();
    auto input = std::make_unique<InputQueue>();
    auto output = std::make_unique<OutputQueue<ToaExtensionPipeline::Output>>();
    // The raw pointers are taken before the moves below empty the unique_ptrs; moving ownership
    // does not change the queues' addresses, so the steps' pointers stay valid.
    InputQueue* in = input.get();
    auto* out = output.get();
    return std::make_unique<ToaExtensionPipeline>(std::move(input), std::move(output),
                                                  DataEntryStep::ConstructorArgs{in},
                                                  ExtendToasFinalStep::ConstructorArgs{out});
}

std::unique_ptr<ToaSortPipeline> CreateToaSortPipeline() {
    detail::WarmPacketRing();
    auto input = std::make_unique<InputQueue>();
    auto output = std::make_unique<OutputQueue<ToaSortPipeline::Output>>();
    InputQueue* in = input.get();
    auto* out = output.get();
    return std::make_unique<ToaSortPipeline>(std::move(input), std::move(output), DataEntryStep::ConstructorArgs{in},
                                             ExtendToasStep::ConstructorArgs{},
                                             SortToasFinalStep::ConstructorArgs{out});
}

template <typename W>
std::unique_ptr<BinningPipeline<W>> CreateBinningPipeline(const binning::ScanParameters& scan) {
    // Bad parameters throw before any ring memory is touched or a queue is created.
    binning::ValidateScanParameters(scan);
    detail::WarmPacketRing();
    auto input = std::make_unique<InputQueue>();
    auto output = std::make_unique<OutputQueue<typename BinningPipeline<W>::Output>>();
    InputQueue* in = input.get();
    auto* out = output.get();
    return std::make_unique<BinningPipeline<W>>(std::move(input), std::move(output), DataEntryStep::ConstructorArgs{in},
                                                ExtendToasStep::ConstructorArgs{}, SortToasStep::ConstructorArgs{},
                                                typename BinningFinalStep<W>::ConstructorArgs{scan, out});
}

// The template is defined in this source file, so a further bin writer needs its own instantiation
// here, besides the DataPipeline one above.
template std::unique_ptr<BinningPipeline<binning::BinWriterPackets>> CreateBinningPipeline<binning::BinWriterPackets>(
    const binning::ScanParameters&);
template std::unique_ptr<BinningPipeline<binning::BinWriterCountSums>>
CreateBinningPipeline<binning::BinWriterCountSums>(const binning::ScanParameters&);
template std::unique_ptr<BinningPipeline<binning::BinWriterItotSums>> CreateBinningPipeline<binning::BinWriterItotSums>(
    const binning::ScanParameters&);

}  // namespace dd_toa_tot::factory
}  // namespace tpx3_pipeline
