/*
 * Implements the TBB filters that carry queue entries through ToA extension and sorting to an
 * output queue. The input, conversion and main sort filters run serially in order because they
 * hold state across items: the stop flag, the converter and the sorter. Only the sort within a
 * block runs in parallel here. An end entry travels the same path behind the data, resets the
 * converter, flushes the sorter and reaches the consumer last.
 */
#include "tpx3_pipeline/pipeline/steps.hpp"

#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include <oneapi/tbb/task.h>
#include <oneapi/tbb/task_group.h>

#include "tpx3_pipeline/packet_unpack.hpp"
#include "tpx3_pipeline/toa_sorter.hpp"

namespace tpx3_pipeline {

namespace {

// Outside a TBB task there is no current context, which counts as not cancelled.
bool RunCancelled() {
    tbb::task_group_context* context = tbb::task::current_context();
    return context != nullptr && context->is_group_execution_cancelled();
}

}  // namespace

DataEntryStep::DataEntryStep(const ConstructorArgs& args) : input_(args.input) {
    if (input_ == nullptr) throw std::invalid_argument("Pipeline input step needs an input queue.");
}

tbb::filter<void, common::DataEntry> DataEntryStep::CreateFilter() {
    return tbb::make_filter<void, common::DataEntry>(tbb::filter_mode::serial_in_order,
                                                     [this](tbb::flow_control& control) {
                                                         detail::FilterScope scope;
                                                         return Next(control);
                                                     });
}

common::DataEntry DataEntryStep::Next(tbb::flow_control& control) {
    // The end entry itself has to go downstream, so the flow stops only on the call after it.
    if (stopped_) {
        control.stop();
        return {};
    }
    for (;;) {
        // The wait is bounded so that a closed queue or a cancelled run is noticed even when no
        // entry arrives.
        if (std::optional<common::DataEntry> entry = input_->PopFor(kPollInterval)) {
            if (common::IsEnd(entry->kind)) {
                // Nothing behind the end is taken; refusing it right away keeps producers from
                // waiting on a queue that nobody empties any more.
                stopped_ = true;
                input_->Close();
            }
            return std::move(*entry);
        }
        // Tested only after a pop that gave nothing, so an entry that was delivered goes on even
        // if the queue has closed meanwhile. No end entry is sent downstream on this way out.
        if (input_->IsClosed() || RunCancelled()) {
            stopped_ = true;
            control.stop();
            return {};
        }
    }
}

tbb::filter<common::DataEntry, common::ExtendToasOutput> ExtendToasStep::CreateFilter() {
    return tbb::make_filter<common::DataEntry, common::ExtendToasOutput>(tbb::filter_mode::serial_in_order,
                                                                         [this](common::DataEntry entry) {
                                                                             detail::FilterScope scope;
                                                                             return Convert(std::move(entry));
                                                                         });
}

// Turns one raw slice into a packet block. End entries pass on without a block, which is why
// MainSort checks the kind before it takes the block.
common::ExtendToasOutput ExtendToasStep::Convert(common::DataEntry&& entry) {
    common::ExtendToasOutput out;
    out.kind = entry.kind;
    if (common::IsEnd(entry.kind)) {
        converter_.Reset();
        return out;
    }
    if (!common::IsData(entry.kind))
        throw std::invalid_argument("Pipeline item of unknown kind " +
                                    std::to_string(static_cast<unsigned>(entry.kind)));
    if (!entry.slice) throw std::invalid_argument("Pipeline data item without slice");

    const std::byte* first = entry.slice->data;
    const std::byte* last = first + entry.slice->length;
    // Read before the conversion, which may move the converter on to another shutter start.
    const std::uint64_t shutter_start = converter_.ShutterStart();
    raw_pkt_converter::dd_toa_tot::PacketView view = converter_.ProcessTpx3Packets(first, last);
    if (entry.slice->length < peripherals::timepix3::data_packet::kPacketSize) {
        // No packet, so no shutter start of its own: it belongs to the shutter it ends.
        view.shutter_start = shutter_start;
    }
    entry.slice.reset();  // releases the arena reference
    if (entry.kind == common::Command::EndOfShutter) {
        // Asked for after this slice is converted, so that the request applies to what follows and
        // not to the packets that end the current shutter.
        converter_.RequestShutterStart();
        view.ends_shutter = true;
    }
    out.block = std::move(view);
    return out;
}

ExtendToasFinalStep::ExtendToasFinalStep(const ConstructorArgs& args) : output_(args.output) {
    if (output_ == nullptr) throw std::invalid_argument("Pipeline final step needs an output queue.");
}

tbb::filter<common::DataEntry, void> ExtendToasFinalStep::CreateFilter() {
    // Conversion is inherited unchanged; the added filter stays serial and in order so that blocks
    // reach the queue in stream order.
    return ExtendToasStep::CreateFilter() &
           tbb::make_filter<common::ExtendToasOutput, void>(tbb::filter_mode::serial_in_order,
                                                            [this](common::ExtendToasOutput item) {
                                                                detail::FilterScope scope;
                                                                output_->Push(std::move(item));
                                                            });
}

tbb::filter<common::ExtendToasOutput, common::SortToasOutput> SortToasStep::CreateFilter() {
    return CreatePreSortFilter() & CreateMainSortFilter();
}

tbb::filter<common::ExtendToasOutput, common::ExtendToasOutput> SortToasStep::CreatePreSortFilter() {
    // May run on several blocks at once since it touches only its own item. Sorting here leaves
    // the serial filter behind it little more to do than merging.
    return tbb::make_filter<common::ExtendToasOutput, common::ExtendToasOutput>(tbb::filter_mode::parallel,
                                                                                [](common::ExtendToasOutput item) {
                                                                                    detail::FilterScope scope;
                                                                                    return PreSort(std::move(item));
                                                                                });
}

tbb::filter<common::ExtendToasOutput, common::SortToasOutput> SortToasStep::CreateMainSortFilter() {
    return tbb::make_filter<common::ExtendToasOutput, common::SortToasOutput>(tbb::filter_mode::serial_in_order,
                                                                              [this](common::ExtendToasOutput item) {
                                                                                  detail::FilterScope scope;
                                                                                  return MainSort(std::move(item));
                                                                              });
}

common::ExtendToasOutput SortToasStep::PreSort(common::ExtendToasOutput&& item) {
    if (item.block) SortPacketBlock(item.block->Packets());
    return std::move(item);
}

common::SortToasOutput SortToasStep::MainSort(common::ExtendToasOutput&& item) {
    common::SortToasOutput out;
    out.kind = item.kind;
    if (common::IsEnd(item.kind)) {
        // At the end no later packet can come, so every held block is released without regard to
        // the sort window.
        out.blocks = sorter_.SortUpTo(sorter_.GetLastBlockEnd());
        return out;
    }
    // Here value() throws std::bad_optional_access for a data item that carries no block.
    sorter_.PushPacketBlock(std::move(item.block.value()));
    const ToaSorter::Iterator stop = sorter_.FindNearestSortableBlock();
    // The end iterator means that nothing can be released yet. Otherwise the blocks before stop go
    // out, while stop itself stays because later packets may still belong in it.
    if (stop != sorter_.GetLastBlockEnd()) out.blocks = sorter_.SortUpTo(stop);
    return out;
}

SortToasFinalStep::SortToasFinalStep(const ConstructorArgs& args) : output_(args.output) {
    if (output_ == nullptr) throw std::invalid_argument("Pipeline final step needs an output queue.");
}

tbb::filter<common::ExtendToasOutput, void> SortToasFinalStep::CreateFilter() {
    return SortToasStep::CreateFilter() &
           tbb::make_filter<common::SortToasOutput, void>(tbb::filter_mode::serial_in_order,
                                                          [this](common::SortToasOutput item) {
                                                              detail::FilterScope scope;
                                                              Split(std::move(item));
                                                          });
}

// Sends each released block as its own output, with the item's kind on the last. A Stop item with
// three blocks gives three outputs, of which only the third says Stop.
void SortToasFinalStep::Split(common::SortToasOutput&& item) {
    if (item.blocks.empty()) {
        // Without blocks an end must still reach the consumer, while a data item that released
        // nothing yields no output.
        if (common::IsEnd(item.kind)) {
            Output out;
            out.kind = item.kind;
            output_->Push(std::move(out));
        }
        return;
    }
    for (auto it = item.blocks.begin(); it != item.blocks.end(); ++it) {
        Output out;
        if (std::next(it) == item.blocks.end())
            out.kind = item.kind;
        else
            out.kind = it->ends_shutter ? common::Command::EndOfShutter : common::Command::Data;
        out.packets = std::move(it->packets);
        out.count = it->count;
        out.shutter_start = it->shutter_start;
        out.tdc = std::move(it->tdc);
        out.ends_shutter = it->ends_shutter;
        out.has_block = true;
        output_->Push(std::move(out));
    }
}

}  // namespace tpx3_pipeline
