/*
 * Turns binned pixel results into the records that a data callback reads, and counts finished scan
 * lines so that the end of a full scan can be told. The scan parameters are checked and stored
 * first, since their height is what the line count is compared with. The StoreData methods copy no
 * pixel data: their records point into the given Output, so they hold only as long as it does.
 */
#include "velk/sdk/acquisition/tpx3_dd_binned.hpp"

#include <cstddef>
#include <type_traits>
#include <variant>

#include "velk/log.hpp"

namespace velk::sdk::acquisition {

// A bin's pixel records are handed over in place.
static_assert(sizeof(tpx3_pipeline::binning::BinPacket) == sizeof(BinPixel) &&
              alignof(tpx3_pipeline::binning::BinPacket) == alignof(BinPixel));
// StoreData casts packet addresses to BinPixel, so a changed field order would make readers see
// wrong values without any other sign.
static_assert(std::is_standard_layout_v<BinPixel> && offsetof(BinPixel, count) == 4 && offsetof(BinPixel, itot) == 8);

namespace detail {

template <typename W>
std::error_code Tpx3DDBinned<W>::ApplyAcquisitionParams(const ReadoutParams& params) {
    const auto* scan = std::get_if<tpx3_pipeline::binning::ScanParameters>(&params);
    if (scan == nullptr) {
        VELK_LOG_ERROR("BUG: Provided parameters are of incorrect type.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (const char* problem = tpx3_pipeline::binning::ScanParametersProblem(*scan)) {
        VELK_LOG_ERROR("%s: invalid scan (dwell %llu, width %u, height %u): %s", this->Name(),
                       static_cast<unsigned long long>(scan->dwell), scan->width, scan->height, problem);
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Reached only after both checks, so a rejected call keeps the earlier scan and its line
    // count.
    scan_ = *scan;
    lines_ = 0;
    return {};
}

template <typename W>
bool Tpx3DDBinned<W>::NeedMoreData(bool last) {
    if (!last) return true;
    ++lines_;
    VELK_LOG_DEBUG("One scan line data received (%u/%u).", lines_, scan_.height);
    if (lines_ < scan_.height) return true;
    // With height 3, the third call flagged last returns false and the next scan counts from 0
    // again.
    lines_ = 0;
    VELK_LOG_DEBUG("Full scan data received.");
    return false;
}

template class Tpx3DDBinned<tpx3_pipeline::binning::BinWriterPackets>;
template class Tpx3DDBinned<tpx3_pipeline::binning::BinWriterCountSums>;
template class Tpx3DDBinned<tpx3_pipeline::binning::BinWriterItotSums>;

}  // namespace detail

bool Tpx3AcqDDiToTEvCountBins::StoreData(Output& output) {
    const tpx3_pipeline::binning::BinnedData& data = output.result;
    record_.itot_fragment = {data.itot_sums.data(), data.itot_sums.size()};
    record_.evcount_fragment = {data.event_counts.data(), data.event_counts.size()};
    bins_.resize(data.bins.size());
    for (std::size_t i = 0; i < data.bins.size(); ++i) {
        const tpx3_pipeline::binning::BinSpan span = data.bins[i];
        // An empty bin is settled first, because its start may equal the packet count and must not
        // be indexed.
        if (span.count == 0) {
            bins_[i] = {};
        } else if (std::uint64_t{span.first} + span.count > data.packets.size()) {
            VELK_LOG_ERROR("BUG: Bin %zu lies outside the %zu pixel records of its result.", i, data.packets.size());
            bins_[i] = {};
        } else {
            bins_[i] = {reinterpret_cast<const BinPixel*>(&data.packets[span.first]), span.count};
        }
    }
    // Taken after the resize, which may move the array.
    record_.bins = bins_.data();
    record_.bin_count = bins_.size();
    return true;
}

bool Tpx3AcqDDEvCountSum::StoreData(Output& output) {
    record_ = {output.result.data(), output.result.size()};
    return true;
}

bool Tpx3AcqDDIToTSum::StoreData(Output& output) {
    record_ = {output.result.data(), output.result.size()};
    return true;
}

}  // namespace velk::sdk::acquisition
