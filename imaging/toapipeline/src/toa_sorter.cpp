#include "tpx3_pipeline/toa_sorter.hpp"

#include <algorithm>
#include <boost/sort/flat_stable_sort/flat_stable_sort.hpp>
#include <boost/sort/pdqsort/pdqsort.hpp>
#include <boost/sort/spinsort/spinsort.hpp>
#include <boost/sort/spreadsort/integer_sort.hpp>
#include <iterator>
#include <vector>

#include "tpx3_pipeline/detail/sort_candidates.hpp"

namespace tpx3_pipeline {

using raw_pkt_converter::dd_toa_tot::Packet;

namespace {

struct ToaLess {
    bool operator()(const Packet& a, const Packet& b) const noexcept { return a.Toa() < b.Toa(); }
};

struct ToaShift {
    std::uint64_t operator()(const Packet& p, unsigned offset) const noexcept { return p.Toa() >> offset; }
};

bool SortedByToa(std::span<const Packet> packets) { return std::is_sorted(packets.begin(), packets.end(), ToaLess{}); }

}  // namespace

namespace detail {

void SortBlockWith(BlockSortMethod method, std::span<Packet> packets) {
    switch (method) {
    case BlockSortMethod::Std:
        std::sort(packets.begin(), packets.end(), ToaLess{});
        break;
    case BlockSortMethod::Pdq:
        boost::sort::pdqsort(packets.begin(), packets.end(), ToaLess{});
        break;
    case BlockSortMethod::Spin:
        boost::sort::spinsort(packets.begin(), packets.end(), ToaLess{});
        break;
    case BlockSortMethod::FlatStable:
        boost::sort::flat_stable_sort(packets.begin(), packets.end(), ToaLess{});
        break;
    case BlockSortMethod::Spread:
        boost::sort::spreadsort::integer_sort(packets.begin(), packets.end(), ToaShift{}, ToaLess{});
        break;
    }
}

void InsertionSortBlocks(std::list<PacketView>& blocks, std::size_t sorted_blocks) {
    // The blocks as one segmented sequence: positions are (segment, index).
    std::vector<std::span<Packet>> segs;
    for (auto& b : blocks)
        if (b.count != 0)
            segs.push_back(b.Packets());
    std::size_t skip = 0;
    {
        std::size_t k = 0;
        for (auto& b : blocks) {
            if (k++ == sorted_blocks)
                break;
            if (b.count != 0)
                ++skip;
        }
    }
    for (std::size_t s = skip; s < segs.size(); ++s) {
        for (std::size_t i = 0; i < segs[s].size(); ++i) {
            const Packet x = segs[s][i];
            std::size_t ds = s;
            std::size_t di = i;  // hole
            for (;;) {
                std::size_t ps = ds;
                std::size_t pi = di;
                if (pi == 0) {
                    if (ps == 0)
                        break;
                    --ps;
                    pi = segs[ps].size();
                }
                --pi;
                if (!(x.Toa() < segs[ps][pi].Toa()))
                    break;
                segs[ds][di] = segs[ps][pi];
                ds = ps;
                di = pi;
            }
            segs[ds][di] = x;
        }
    }
}

}  // namespace detail

// The hybrid radix sort on the time is the fastest of the measured methods on converted blocks,
// from sorted input to disorder close to the sorter's window.
void SortPacketBlock(std::span<Packet> packets) { detail::SortBlockWith(detail::BlockSortMethod::Spread, packets); }

void ToaSorter::PushPacketBlock(View&& view) {
    blocks_.push_back(std::move(view));
    ++block_count_;
}

ToaSorter::Iterator ToaSorter::FindNearestSortableBlock() {
    if (block_count_ < 2)
        return blocks_.end();
    const View& newest = blocks_.back();
    const std::uint64_t a = newest.count != 0 ? newest.packets[0].Toa() : newest.shutter_start;
    // Below the window nothing can be known to be complete yet.
    if (a < kSortWindow)
        return blocks_.end();
    const std::uint64_t limit = a - kSortWindow;
    auto it = blocks_.end();
    do {
        --it;
        const std::uint64_t b = it->count != 0 ? it->packets[it->count - 1].Toa() : a;
        if (b < limit)
            return it;
    } while (it != blocks_.begin());
    return blocks_.end();
}

// Merges every block behind the sorted prefix into it, one after the other. Each merge is stable
// (held packets first on equal times), so the result is the order a stable insertion sort over all
// blocks gives. Only the part of the prefix that lies after a new block's first time moves.
void ToaSorter::MergeNewBlocks() {
    auto next = std::next(blocks_.begin(), static_cast<std::ptrdiff_t>(merged_));
    for (; next != blocks_.end(); ++next, ++merged_) {
        View& block = *next;
        if (block.count == 0)
            continue;
        std::span<Packet> fresh = block.Packets();
        if (!SortedByToa(fresh))
            std::stable_sort(fresh.begin(), fresh.end(), ToaLess{});
        const std::uint64_t first = fresh.front().Toa();

        // Start of the tail: the first held packet with a time above `first`.
        auto start_block = next;
        std::size_t start_index = 0;
        for (auto it = next; it != blocks_.begin();) {
            --it;
            if (it->count == 0)
                continue;
            std::span<Packet> held = it->Packets();
            if (held.back().Toa() <= first)
                break;  // the tail starts after this block
            start_block = it;
            start_index = 0;
            if (held.front().Toa() <= first) {
                start_index = static_cast<std::size_t>(
                    std::upper_bound(held.begin(), held.end(), fresh.front(), ToaLess{}) - held.begin());
                break;
            }
        }
        if (start_block == next)
            continue;  // already in order

        scratch_.clear();
        for (auto it = start_block; it != next; ++it) {
            std::span<Packet> held = it->Packets();
            const std::size_t from = it == start_block ? start_index : 0;
            scratch_.insert(scratch_.end(), held.begin() + static_cast<std::ptrdiff_t>(from), held.end());
        }

        const Packet* sc = scratch_.data();
        const std::size_t tail = scratch_.size();
        std::size_t t = 0;
        const Packet* in = fresh.data();
        const std::size_t n = fresh.size();
        std::size_t j = 0;
        for (auto it = start_block; t < tail; ++it) {
            Packet* out = it->packets.get();
            const std::size_t end = static_cast<std::size_t>(it->count);
            for (std::size_t k = it == start_block ? start_index : 0; k < end && t < tail; ++k) {
                if (j < n && in[j].Toa() < sc[t].Toa())
                    out[k] = in[j++];
                else
                    out[k] = sc[t++];
            }
        }
    }
}

ToaSorter::Blocks ToaSorter::SortUpTo(Iterator stop) {
    MergeNewBlocks();
    Blocks released;
    std::size_t n = 0;
    for (auto it = blocks_.begin(); it != stop; ++it)
        ++n;
    released.splice(released.end(), blocks_, blocks_.begin(), stop);
    block_count_ -= n;
    merged_ = block_count_;
    return released;
}

}  // namespace tpx3_pipeline
