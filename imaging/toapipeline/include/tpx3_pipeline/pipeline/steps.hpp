#pragma once

// The steps of a data pipeline. Each step holds the state its filters need and contributes its
// filters, joined, through CreateFilter().

#include <chrono>
#include <cstdint>

#include <oneapi/tbb/parallel_pipeline.h>

#include "tpx3_pipeline/binning/bin_writer.hpp"
#include "tpx3_pipeline/binning/scan_parameters.hpp"
#include "tpx3_pipeline/converters.hpp"
#include "tpx3_pipeline/pipeline/blocking_queue.hpp"
#include "tpx3_pipeline/pipeline/items.hpp"
#include "tpx3_pipeline/toa_sorter.hpp"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace tpx3_pipeline {

namespace detail {

// oneTBB hands the items from filter to filter inside its library, where ThreadSanitizer does
// not see the ordering. In such builds every filter body is marked as acquiring what the bodies
// before it released, so that the reports left are about the threads around the pipeline.
struct FilterScope {
#if defined(__SANITIZE_THREAD__)
    static inline int handoff = 0;
    FilterScope() noexcept { __tsan_acquire(&handoff); }
    ~FilterScope() { __tsan_release(&handoff); }
    static void Joined() noexcept { __tsan_acquire(&handoff); }
#else
    FilterScope() noexcept {}  // user-provided: a scope variable is then not "unused"
    static void Joined() noexcept {}
#endif
    FilterScope(const FilterScope&) = delete;
    FilterScope& operator=(const FilterScope&) = delete;
};

}  // namespace detail

using InputQueue = BlockingQueue<kPipelineQueueCapacity, common::DataEntry>;
template <typename Output>
using OutputQueue = BlockingQueue<kPipelineQueueCapacity, Output>;

// Input filter (serial): takes the entries of the input queue. After a Stop or Terminate entry it
// closes the queue (later pushes are refused) and ends the input. It also ends the input when the
// queue is closed by others or the run has been cancelled by a failing filter.
class DataEntryStep {
public:
    struct ConstructorArgs {
        InputQueue* input = nullptr;
    };
    // How often a wait for input looks for the end of the run.
    static constexpr std::chrono::microseconds kPollInterval{5000};

    explicit DataEntryStep(const ConstructorArgs& args);
    tbb::filter<void, common::DataEntry> CreateFilter();

    common::DataEntry Next(tbb::flow_control& control);

private:
    InputQueue* input_;
    bool stopped_ = false;
};

// Conversion filter (serial): raw slices become blocks of packets with extended times of arrival.
class ExtendToasStep {
public:
    using Converter = raw_pkt_converter::dd_toa_tot::Logic<raw_pkt_converter::dd_toa_tot::PacketPolicy>;
    struct ConstructorArgs {};

    explicit ExtendToasStep(const ConstructorArgs& = {}) {}
    tbb::filter<common::DataEntry, common::ExtendToasOutput> CreateFilter();

    // Stop and Terminate reset the converter and carry no block. A data entry is converted and
    // its slice released; an EndOfShutter block is marked and the next block supplies a new
    // shutter start. A slice without a whole packet gives an empty block with the current shutter
    // start (an empty last slice still ends its shutter).
    common::ExtendToasOutput Convert(common::DataEntry&& entry);

    const Converter& GetConverter() const noexcept { return converter_; }

protected:
    Converter converter_;
};

// Conversion, then a push filter (serial) into the output queue.
class ExtendToasFinalStep : public ExtendToasStep {
public:
    using Output = common::ExtendToasOutput;
    struct ConstructorArgs {
        OutputQueue<Output>* output = nullptr;
    };

    explicit ExtendToasFinalStep(const ConstructorArgs& args);
    tbb::filter<common::DataEntry, void> CreateFilter();

private:
    OutputQueue<Output>* output_;
};

// Pre-sort (parallel): each block sorted on its own by time of arrival (SortPacketBlock; equal times may change order).
// Main sort (serial): the sorter releases blocks in global order once no later data can precede
// them; Stop and Terminate release every held block.
class SortToasStep {
public:
    struct ConstructorArgs {};

    explicit SortToasStep(const ConstructorArgs& = {}) {}
    tbb::filter<common::ExtendToasOutput, common::SortToasOutput> CreateFilter();

    static common::ExtendToasOutput PreSort(common::ExtendToasOutput&& item);
    // Throws std::bad_optional_access for a data item without block.
    common::SortToasOutput MainSort(common::ExtendToasOutput&& item);

    const ToaSorter& Sorter() const noexcept { return sorter_; }

protected:
    tbb::filter<common::ExtendToasOutput, common::ExtendToasOutput> CreatePreSortFilter();
    tbb::filter<common::ExtendToasOutput, common::SortToasOutput> CreateMainSortFilter();
    ToaSorter sorter_;
};

// The two sort filters, then a split filter (serial): one output per released block. The last
// block of a list carries the list's kind, earlier ones EndOfShutter or Data by their flag. A Stop
// or Terminate with no block to release still yields one output without block, so that the
// consumer learns of the end.
class SortToasFinalStep : public SortToasStep {
public:
    using Output = common::SortToasFinalOutput;
    struct ConstructorArgs {
        OutputQueue<Output>* output = nullptr;
    };

    explicit SortToasFinalStep(const ConstructorArgs& args);
    tbb::filter<common::ExtendToasOutput, void> CreateFilter();

    void Split(common::SortToasOutput&& item);

private:
    OutputQueue<Output>* output_;
};

// Binning filter (serial): the released blocks go to the bin writer W; one output per item, also
// when it closed no bin.
template <typename W>
class BinningStep {
public:
    using Writer = W;
    using Result = typename W::Result;
    using BinnedOutput = common::BinnedOutput<Result>;
    struct ConstructorArgs {
        binning::ScanParameters scan;
    };

    // Throws std::invalid_argument for scan parameters that cannot describe a scan.
    explicit BinningStep(const ConstructorArgs& args) : writer_(args.scan) {}

    tbb::filter<common::SortToasOutput, BinnedOutput> CreateFilter() {
        return tbb::make_filter<common::SortToasOutput, BinnedOutput>(tbb::filter_mode::serial_in_order,
                                                                      [this](common::SortToasOutput item) {
                                                                          detail::FilterScope scope;
                                                                          return Bin(std::move(item));
                                                                      });
    }

    BinnedOutput Bin(common::SortToasOutput&& item) {
        BinnedOutput out;
        out.kind = item.kind;
        out.result = writer_.ProduceBins(item.blocks);
        return out;  // the blocks are released with the item
    }

    const W& GetWriter() const noexcept { return writer_; }

protected:
    W writer_;
};

// Binning, then a push filter (serial) into the output queue.
template <typename W>
class BinningFinalStep : public BinningStep<W> {
public:
    using Output = typename BinningStep<W>::BinnedOutput;
    struct ConstructorArgs {
        binning::ScanParameters scan;
        OutputQueue<Output>* output = nullptr;
    };

    explicit BinningFinalStep(const ConstructorArgs& args)
        : BinningStep<W>(typename BinningStep<W>::ConstructorArgs{args.scan}), output_(args.output) {}

    tbb::filter<common::SortToasOutput, void> CreateFilter() {
        return BinningStep<W>::CreateFilter() &
               tbb::make_filter<Output, void>(tbb::filter_mode::serial_in_order, [this](Output item) {
                   detail::FilterScope scope;
                   output_->Push(std::move(item));
               });
    }

private:
    OutputQueue<Output>* output_;
};

}  // namespace tpx3_pipeline
