/*
 * Checks scan parameters and fills time bins in three ways: hit counts, summed ToT, or pixel
 * records with both totals. A writer collects the open bin through ProcessPacket or ProcessRun,
 * and AppendFinishedBin then adds it to the result. ResetCurrentBin must follow before packets of
 * the next bin arrive, since appending leaves the totals standing.
 */
#include "tpx3_pipeline/binning/bin_writer.hpp"

#include <limits>
#include <stdexcept>

namespace tpx3_pipeline::binning {

const char* ScanParametersProblem(const ScanParameters& scan) noexcept {
    if (scan.dwell == 0) return "Scan dwell time must be at least one tick of 1.5625 ns.";
    if (scan.width == 0) return "Scan width must be at least one bin.";
    if (scan.height == 0) return "Scan height must be at least one line.";
    // Dividing avoids the very overflow being tested for, and the zero-width check above must come
    // first to keep the divisor nonzero.
    if (scan.dwell > std::numeric_limits<std::uint64_t>::max() / scan.width)
        return "Scan line of width x dwell time exceeds the 64-bit time range.";
    return nullptr;
}

void ValidateScanParameters(const ScanParameters& scan) {
    if (const char* problem = ScanParametersProblem(scan)) throw std::invalid_argument(problem);
}

template class BinWriter<CountSumsMode>;
template class BinWriter<ItotSumsMode>;
template class BinWriter<BinnedPacketsMode>;

void BinWriterCountSums::ProcessPacket(const Packet&) { ++value_; }
// Returns the first packet outside the bin, or last, so that the caller can resume there with the
// next bin.
const Packet* BinWriterCountSums::ProcessRun(const Packet* first, const Packet* last, std::uint64_t bin_start,
                                             std::uint64_t bin_length) {
    const Packet* p = first;
    // The unsigned difference tests both ends of the bin at once. With bin_start 100 and length
    // 50, a ToA of 149 gives 49 and counts, 150 gives 50 and ends the run, and 99 wraps to a huge
    // value and ends it too.
    while (p != last && p->Toa() - bin_start < bin_length)
        ++p;
    value_ += static_cast<std::uint64_t>(p - first);
    return p;
}
void BinWriterCountSums::AppendFinishedBin(Result& result) { result.push_back(value_); }
void BinWriterCountSums::ResetCurrentBin() { value_ = 0; }

void BinWriterItotSums::ProcessPacket(const Packet& packet) { value_ += packet.Tot(); }
const Packet* BinWriterItotSums::ProcessRun(const Packet* first, const Packet* last, std::uint64_t bin_start,
                                            std::uint64_t bin_length) {
    std::uint64_t sum = 0;
    for (; first != last && first->Toa() - bin_start < bin_length; ++first)
        sum += first->Tot();
    value_ += sum;
    return first;
}
void BinWriterItotSums::AppendFinishedBin(Result& result) { result.push_back(value_); }
void BinWriterItotSums::ResetCurrentBin() { value_ = 0; }

void BinWriterPackets::ProcessPacket(const Packet& packet) {
    ++hits_;
    tot_sum_ += packet.Tot();
    table_.Assign(packet);
}

const Packet* BinWriterPackets::ProcessRun(const Packet* first, const Packet* last, std::uint64_t bin_start,
                                           std::uint64_t bin_length) {
    const Packet* p = first;
    std::uint64_t tot = 0;
    for (; p != last && p->Toa() - bin_start < bin_length; ++p) {
        tot += p->Tot();
        table_.Assign(*p);
    }
    hits_ += static_cast<std::uint64_t>(p - first);
    tot_sum_ += tot;
    return p;
}

void BinWriterPackets::PrepareResult(Result& result, std::uint64_t packets) {
    // The records of one result are at most its hits plus those of the bin already open.
    result.packets.reserve(static_cast<std::size_t>(packets) + table_.Size());
    table_.WriteInto(result.packets);
}

void BinWriterPackets::FinishResult(Result& result) {
    (void)result;
    table_.WriteOwn();  // the open bin's records wait for the next result
}

void BinWriterPackets::AbandonResult() noexcept { table_.Detach(); }

void BinWriterPackets::AppendFinishedBin(Result& result) {
    // The table may be writing straight into the result's vector, and the open bin's records are
    // then the vector's last count elements: 10 records with 3 open give first = 7. Otherwise they
    // are appended, starting at the present size.
    const bool in_place = table_.WritesInto(result.packets);
    const std::size_t count = table_.Size();
    const std::size_t first = in_place ? result.packets.size() - count : result.packets.size();
    constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    // The second test cannot wrap because the first has bounded first, and both run before the
    // pushes, so a throw here leaves the result unchanged.
    if (first > kMax32 || count > kMax32 - first)
        throw std::overflow_error("Binned pixel records of one result exceed 32-bit indices.");
    result.event_counts.push_back(hits_);
    result.itot_sums.push_back(tot_sum_);
    result.bins.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count)});
    if (in_place) {
        table_.Commit();
    } else {
        const auto records = table_.Records();
        result.packets.insert(result.packets.end(), records.begin(), records.end());
    }
}

void BinWriterPackets::ResetCurrentBin() {
    hits_ = 0;
    tot_sum_ = 0;
    table_.Clear();
}

}  // namespace tpx3_pipeline::binning
