#pragma once

// Bin writers: cut the sorted hits of each scan line into bins of equal dwell time and sum them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "tpx3_pipeline/binning/scan_parameters.hpp"
#include "tpx3_pipeline/packets.hpp"

namespace tpx3_pipeline::binning {

using raw_pkt_converter::dd_toa_tot::Packet;
using raw_pkt_converter::dd_toa_tot::PacketView;

// Hits of one pixel in one bin.
struct PacketValue {
    std::uint32_t count = 0;
    std::uint32_t itot = 0;

    friend constexpr bool operator==(const PacketValue&, const PacketValue&) noexcept = default;
};
// {pixel address, its hits}: 12 bytes, the layout of the public per-pixel bin record.
using BinPacket = std::pair<std::uint32_t, PacketValue>;
static_assert(sizeof(BinPacket) == 12 && alignof(BinPacket) == 4);

// Where the records of one bin lie in BinnedData::packets.
struct BinSpan {
    std::uint32_t first = 0;
    std::uint32_t count = 0;

    friend constexpr bool operator==(const BinSpan&, const BinSpan&) noexcept = default;
};

// Result of the per-pixel writer: per bin its hit count, its ToT sum and its pixel records.
struct BinnedData {
    std::vector<std::uint64_t> event_counts;
    std::vector<std::uint64_t> itot_sums;
    std::vector<BinPacket> packets;  // bin after bin, without gaps
    std::vector<BinSpan> bins;
};

struct BinnedPacketsModePhantom {};
struct CountSumsModePhantom {};
struct ItotSumsModePhantom {};

// A writer's result type with its mode tag (two modes share std::vector<uint64_t>).
template <typename R, typename Phantom>
struct WriterMode {
    using Result = R;
};
using BinnedPacketsMode = WriterMode<BinnedData, BinnedPacketsModePhantom>;
using CountSumsMode = WriterMode<std::vector<std::uint64_t>, CountSumsModePhantom>;
using ItotSumsMode = WriterMode<std::vector<std::uint64_t>, ItotSumsModePhantom>;

// Bins the blocks of a sorted stream, one scan line per shutter.
//
// A line opens at the shutter start S of its blocks; bin i covers [S + i * dwell,
// S + (i + 1) * dwell). Hits before S are skipped; a hit outside the current bin closes bins
// until it falls into one; hits after the line's last bin, and every later hit of that shutter,
// are dropped. A block that ends its shutter closes the rest of the line, so every completed line
// yields exactly `width` bins (empty bins with zero sums).
//
// A new line opens at the first block, when the shutter start changes, and after a block that
// ended its shutter (so an empty shutter, which brings no shutter start of its own, still yields
// its line). A line left open when the next one opens is closed first.
template <typename Mode>
class BinWriter {
public:
    using Result = typename Mode::Result;

    enum LineState : std::uint8_t {
        kLineDone = 1,
        kLineOpen = 2,
    };

    // Throws std::invalid_argument for parameters that cannot describe a scan.
    explicit BinWriter(const ScanParameters& scan) : scan_(scan) { ValidateScanParameters(scan); }
    virtual ~BinWriter() = default;
    BinWriter(const BinWriter&) = delete;
    BinWriter& operator=(const BinWriter&) = delete;

    // Adds one hit to the current bin.
    virtual void ProcessPacket(const Packet& packet) = 0;
    // Appends the current bin to the result.
    virtual void AppendFinishedBin(Result& result) = 0;
    // Empties the current bin.
    virtual void ResetCurrentBin() = 0;

    // Bins the blocks of one pipeline item in order and returns the bins closed meanwhile.
    Result ProduceBins(const std::list<PacketView>& blocks) {
        Result result{};
        std::uint64_t packets = 0;
        for (const PacketView& block : blocks)
            packets += block.count;
        PrepareResult(result, packets);
        try {
            for (const PacketView& block : blocks) {
                const std::uint64_t start = block.shutter_start;
                if (!line_opened_ || start != line_start_ || after_shutter_end_) OpenLine(start, result);
                after_shutter_end_ = block.ends_shutter;
                if (line_state_ == kLineOpen) BinBlock(block.Packets(), start, result);
                if (block.ends_shutter) {
                    while (line_state_ == kLineOpen)
                        CloseBin(result);
                }
            }
            FinishResult(result);
        } catch (...) {
            AbandonResult();
            throw;
        }
        return result;
    }

    const ScanParameters& Scan() const noexcept { return scan_; }
    std::uint64_t BinStart() const noexcept { return bin_start_; }
    std::uint64_t BinEnd() const noexcept { return bin_end_; }
    std::uint64_t LineStart() const noexcept { return line_start_; }
    std::uint64_t LineEnd() const noexcept { return line_end_; }  // inclusive
    LineState State() const noexcept { return static_cast<LineState>(line_state_); }

protected:
    // ProduceBins calls PrepareResult before binning `packets` hits into a new result, and
    // FinishResult when it is complete (AbandonResult instead when binning failed).
    virtual void PrepareResult(Result& /*result*/, std::uint64_t /*packets*/) {}
    virtual void FinishResult(Result& /*result*/) {}
    virtual void AbandonResult() noexcept {}
    // Adds the leading hits of [first, last) that lie in [bin_start, bin_start + bin_length) to
    // the current bin and returns the first hit it did not take; by default through
    // ProcessPacket.
    virtual const Packet* ProcessRun(const Packet* first, const Packet* last, std::uint64_t bin_start,
                                     std::uint64_t bin_length) {
        for (; first != last && first->Toa() - bin_start < bin_length; ++first)
            ProcessPacket(*first);
        return first;
    }

private:
    static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::uint64_t SatAdd(std::uint64_t a, std::uint64_t b) noexcept {
        return a > kMax - b ? kMax : a + b;
    }

    void OpenLine(std::uint64_t start, Result& result) {
        while (line_opened_ && line_state_ == kLineOpen)
            CloseBin(result);
        const std::uint64_t span = scan_.dwell * scan_.width;  // validated not to overflow
        line_start_ = start;
        line_end_ = start > kMax - span ? kMax : start + span - 1;
        bin_start_ = start;
        bin_end_ = SatAdd(start, scan_.dwell);
        bins_closed_ = 0;
        line_state_ = kLineOpen;
        line_opened_ = true;
        ResetCurrentBin();
    }

    // Closes the current bin and moves to the next; after the line's last bin the line is done.
    void CloseBin(Result& result) {
        AppendFinishedBin(result);
        ResetCurrentBin();
        ++bins_closed_;
        bin_start_ = bin_end_;
        bin_end_ = SatAdd(bin_start_, scan_.dwell);
        if (bins_closed_ >= scan_.width) line_state_ = kLineDone;
    }

    void BinBlock(std::span<const Packet> packets, std::uint64_t shutter_start, Result& result) {
        const Packet* p = packets.data();
        const Packet* const end = p + packets.size();
        while (p != end) {
            // The run of hits inside the current bin (every one of them is at or after the
            // shutter start, where the line's first bin begins).
            p = ProcessRun(p, end, bin_start_, bin_end_ - bin_start_);
            if (p == end) return;
            const std::uint64_t t = p->Toa();
            if (t < shutter_start) {
                ++p;
                continue;
            }
            // Close bins until t falls into the current one; a hit before the current bin closes
            // every remaining bin of the line.
            while (t - bin_start_ >= bin_end_ - bin_start_) {
                CloseBin(result);
                if (line_state_ == kLineDone) return;
            }
        }
    }

    std::uint64_t bin_start_ = 0;
    std::uint64_t bin_end_ = 0;  // exclusive
    std::uint64_t line_start_ = 0;
    std::uint64_t line_end_ = 0;  // inclusive
    std::uint8_t line_state_ = kLineOpen;
    ScanParameters scan_;
    std::uint32_t bins_closed_ = 0;   // bins of the current line closed so far
    bool line_opened_ = false;        // false until the first block
    bool after_shutter_end_ = false;  // the previous block ended its shutter
};

// Number of hits per bin.
class BinWriterCountSums final : public BinWriter<CountSumsMode> {
public:
    using BinWriter::BinWriter;
    void ProcessPacket(const Packet& packet) override;
    void AppendFinishedBin(Result& result) override;
    void ResetCurrentBin() override;

protected:
    const Packet* ProcessRun(const Packet* first, const Packet* last, std::uint64_t bin_start,
                             std::uint64_t bin_length) override;

private:
    std::uint64_t value_ = 0;
};

// Sum of the hits' ToT per bin.
class BinWriterItotSums final : public BinWriter<ItotSumsMode> {
public:
    using BinWriter::BinWriter;
    void ProcessPacket(const Packet& packet) override;
    void AppendFinishedBin(Result& result) override;
    void ResetCurrentBin() override;

protected:
    const Packet* ProcessRun(const Packet* first, const Packet* last, std::uint64_t bin_start,
                             std::uint64_t bin_length) override;

private:
    std::uint64_t value_ = 0;
};

// Per bin: hit count, ToT sum, and one record per hit pixel in the order of its first hit.
class BinWriterPackets final : public BinWriter<BinnedPacketsMode> {
public:
    // The pixels of the current bin: records in the order of their first hit, and an index from
    // address to record: a stamped table for the 16-bit addresses the converter yields (no
    // hashing, nothing to clear between bins), a hash map for any wider address. Counts and ToT
    // sums saturate at the 32-bit maximum.
    //
    // The records are written where they end up: while a result is being built, at the end of
    // its record array (so a closed bin's records need no copy), otherwise in a vector of its own.
    class BinData {
    public:
        BinData() : direct_(kDirect, 0), sink_(&own_) {}
        BinData(const BinData&) = delete;
        BinData& operator=(const BinData&) = delete;

        void Assign(const Packet& packet) {
            const std::uint32_t address = packet.Address();
            std::vector<BinPacket>& records = *sink_;
            if (address < kDirect) [[likely]] {
                std::uint32_t& entry = direct_[address];
                if ((entry >> 16) == epoch_) {
                    const std::uint32_t at = entry & 0xFFFF;
                    Add(records[first_ + (at != kInMap ? at : index_.find(address)->second)].second, packet.Tot());
                    return;
                }
                const std::size_t at = records.size() - first_;
                if (at < kInMap) {
                    entry = (epoch_ << 16) | static_cast<std::uint32_t>(at);
                } else {
                    entry = (epoch_ << 16) | kInMap;
                    index_.emplace(address, static_cast<std::uint32_t>(at));
                }
                records.push_back({address, PacketValue{1, packet.Tot()}});
                return;
            }
            const auto [it, inserted] =
                index_.try_emplace(address, static_cast<std::uint32_t>(records.size() - first_));
            if (inserted) {
                records.push_back({address, PacketValue{1, packet.Tot()}});
                return;
            }
            Add(records[first_ + it->second].second, packet.Tot());
        }
        std::span<const BinPacket> Records() const noexcept {
            return std::span<const BinPacket>(*sink_).subspan(first_);
        }
        std::size_t Size() const noexcept { return sink_->size() - first_; }
        // Forgets the current bin's records (those not yet committed).
        void Clear() {
            sink_->resize(first_);
            if (!index_.empty()) index_.clear();
            if (++epoch_ == 0x10000) {  // every 65,535 bins: forget the stamps once
                std::fill(direct_.begin(), direct_.end(), 0);
                epoch_ = 1;
            }
        }

        // Writes the records into `records` from now on (the current ones move there).
        void WriteInto(std::vector<BinPacket>& records) {
            if (&records == sink_) return;
            const std::size_t first = records.size();
            const auto current = Records();
            records.insert(records.end(), current.begin(), current.end());
            sink_->resize(first_);
            sink_ = &records;
            first_ = first;
        }
        // Back to a vector of its own (the current records move there).
        void WriteOwn() {
            if (sink_ == &own_) return;
            own_.assign(sink_->begin() + static_cast<std::ptrdiff_t>(first_), sink_->end());
            sink_->resize(first_);
            sink_ = &own_;
            first_ = 0;
        }
        // Back to a vector of its own, dropping the current records.
        void Detach() noexcept {
            sink_ = &own_;
            own_.clear();
            first_ = 0;
            index_.clear();
            if (++epoch_ == 0x10000) {
                std::fill(direct_.begin(), direct_.end(), 0);
                epoch_ = 1;
            }
        }
        bool WritesInto(const std::vector<BinPacket>& records) const noexcept { return sink_ == &records; }
        // The current records stay where they are, as a closed bin: the next bin starts behind.
        void Commit() noexcept { first_ = sink_->size(); }

    private:
        static constexpr std::uint32_t kDirect = 65536;  // the 16-bit pixel addresses
        static constexpr std::uint32_t kInMap = 0xFFFF;  // record index too large: see index_
        static void Add(PacketValue& v, std::uint32_t tot) {
            constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
            v.count += v.count != kMax;
            v.itot += tot < kMax - v.itot ? tot : kMax - v.itot;
        }

        // Per 16-bit address: the stamp of the bin it was last seen in (high half) and its record
        // there (low half), or kInMap when the record index does not fit and index_ holds it.
        std::vector<std::uint32_t> direct_;
        std::uint32_t epoch_ = 1;                                  // stamp of the current bin, 1 to 65,535
        absl::flat_hash_map<std::uint32_t, std::uint32_t> index_;  // wider addresses, late records
        std::vector<BinPacket> own_;
        std::vector<BinPacket>* sink_;  // where the records are written
        std::size_t first_ = 0;         // the current bin's first record in *sink_
    };

    using BinWriter::BinWriter;
    void ProcessPacket(const Packet& packet) override;
    // Throws std::overflow_error when the records of one result exceed 32-bit indices.
    void AppendFinishedBin(Result& result) override;
    void ResetCurrentBin() override;

protected:
    void PrepareResult(Result& result, std::uint64_t packets) override;
    void FinishResult(Result& result) override;
    void AbandonResult() noexcept override;
    const Packet* ProcessRun(const Packet* first, const Packet* last, std::uint64_t bin_start,
                             std::uint64_t bin_length) override;

private:
    std::uint64_t hits_ = 0;
    std::uint64_t tot_sum_ = 0;
    BinData table_;
};

}  // namespace tpx3_pipeline::binning

namespace tpx3_pipeline::binning {
extern template class BinWriter<CountSumsMode>;
extern template class BinWriter<ItotSumsMode>;
extern template class BinWriter<BinnedPacketsMode>;
}  // namespace tpx3_pipeline::binning
