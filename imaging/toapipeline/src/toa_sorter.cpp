#include "tpx3_pipeline/toa_sorter.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <boost/sort/flat_stable_sort/flat_stable_sort.hpp>
#include <boost/sort/pdqsort/pdqsort.hpp>
#include <boost/sort/spinsort/spinsort.hpp>
#include <boost/sort/spreadsort/integer_sort.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <utility>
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

// Buckets up to this size are ordered by insertion, larger ones by pdqsort.
constexpr std::size_t kInsertionLimit = 32;

void InsertionSort(Packet* first, Packet* last) noexcept {
    if (first == last) return;
    for (Packet* i = first + 1; i < last; ++i) {
        if (!(i->Toa() < (i - 1)->Toa())) continue;
        const Packet x = *i;
        Packet* j = i;
        do {
            *j = *(j - 1);
            --j;
        } while (j != first && x.Toa() < (j - 1)->Toa());
        *j = x;
    }
}

// Room for packets in anonymous memory aligned to and rounded up to large pages, which are asked
// for: a fresh thread's first block then takes a few page faults instead of one per 4 KiB page.
class LargePagePackets {
public:
    static constexpr std::size_t kLargePage = std::size_t{2} << 20;

    LargePagePackets() = default;
    ~LargePagePackets() { Release(); }
    LargePagePackets(const LargePagePackets&) = delete;
    LargePagePackets& operator=(const LargePagePackets&) = delete;

    // Room for n packets (earlier contents are not kept); throws std::bad_alloc.
    Packet* Reserve(std::size_t n) {
        if (n <= capacity_) return data_;
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(Packet) - kLargePage) throw std::bad_alloc();
        const std::size_t bytes = (n * sizeof(Packet) + kLargePage - 1) / kLargePage * kLargePage;
        // Mapped one large page longer, then trimmed to an aligned range.
        void* const mapped =
            mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        auto* const raw = static_cast<std::byte*>(mapped);
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(raw);
        const std::size_t head = (kLargePage - address % kLargePage) % kLargePage;
        if (head != 0) (void)munmap(raw, head);
        if (kLargePage - head != 0) (void)munmap(raw + head + bytes, kLargePage - head);
        (void)madvise(raw + head, bytes, MADV_HUGEPAGE);  // refusal is harmless
        Release();
        data_ = reinterpret_cast<Packet*>(raw + head);
        bytes_ = bytes;
        capacity_ = bytes / sizeof(Packet);
        return data_;
    }

private:
    void Release() noexcept {
        if (data_ != nullptr) (void)munmap(data_, bytes_);
        data_ = nullptr;
        bytes_ = capacity_ = 0;
    }

    Packet* data_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t capacity_ = 0;
};

// Per thread: a copy of the block and the bucket counts of the sorts below. They grow to the
// largest block the thread has sorted and are kept for the next one.
struct SortScratch {
    LargePagePackets packets;
    std::vector<std::uint32_t> counts;

    Packet* Packets(std::size_t n) { return packets.Reserve(n); }
};

// Smallest number of low key bits that leaves fewer than `buckets` values of range >> bits.
unsigned LowBits(std::uint64_t range, std::uint64_t buckets) noexcept {
    unsigned bits = 0;
    while ((range >> bits) >= buckets)
        ++bits;
    return bits;
}

// A least-significant-digit radix sort of the keys toa - lo in two digits: the low `bits` bits,
// then the rest, at most one value per packet. On a converted block the low digit has a few
// values (the time from one packet to the next is a few ToA units) and the high digit follows the
// stream order closely, so both scatters write in few places close to each other. Returns false,
// having moved nothing, when the key range needs more than kMaxLowBits low bits or a time lies
// outside [lo, hi] (an estimate of the bounds that was wrong); true once the block is sorted.
constexpr unsigned kMaxLowBits = 11;

bool RadixSort(Packet* p, std::size_t n, std::uint64_t lo, std::uint64_t hi, SortScratch& scratch) {
    const std::uint64_t range = hi - lo;
    const unsigned bits = LowBits(range, n);
    if (bits > kMaxLowBits) return false;
    const std::size_t low_buckets = std::size_t{1} << bits;
    const std::size_t high_buckets = static_cast<std::size_t>(range >> bits) + 1;
    const std::uint64_t mask = low_buckets - 1;
    scratch.counts.assign(low_buckets + high_buckets, 0);
    std::uint32_t* const low = scratch.counts.data();
    std::uint32_t* const high = low + low_buckets;

    // The low digit's counts, whether every time lies inside and whether the block is sorted.
    bool inside = true;
    bool sorted = true;
    std::uint64_t previous = p[0].Toa();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t t = p[i].Toa();
        sorted &= previous <= t;
        previous = t;
        const std::uint64_t key = std::min(t - lo, range);
        inside &= key == t - lo;
        ++low[key & mask];
    }
    if (!inside) return false;
    if (sorted) return true;

    // Counts become the first place of each bucket.
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < low_buckets; ++b)
        sum += std::exchange(low[b], sum);

    // By the low digit into the copy, counting the high digit on the way.
    Packet* const tmp = scratch.Packets(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = p[i].Toa() - lo;
        tmp[low[key & mask]++] = p[i];
        ++high[key >> bits];
    }
    sum = 0;
    for (std::size_t b = 0; b < high_buckets; ++b)
        sum += std::exchange(high[b], sum);
    for (std::size_t i = 0; i < n; ++i)
        p[high[(tmp[i].Toa() - lo) >> bits]++] = tmp[i];
    return true;
}

// A counting sort into buckets of equal width between lo and hi (the block's minimum and
// maximum), about one bucket per packet, then insertion sorts inside the buckets; a bucket above
// kInsertionLimit packets (clustered times, outliers far away) is sorted by pdqsort, which keeps
// the worst case at n log n. For key ranges the radix sort does not take.
void BucketSort(Packet* p, std::size_t n, std::uint64_t lo, std::uint64_t hi, SortScratch& scratch) {
    const std::uint64_t range = hi - lo;
    const unsigned shift = LowBits(range, n);
    const std::size_t buckets = static_cast<std::size_t>(range >> shift) + 1;
    std::vector<std::uint32_t>& offsets = scratch.counts;
    offsets.assign(buckets + 1, 0);
    std::uint32_t* const count = offsets.data() + 1;
    std::uint32_t biggest = 0;
    for (std::size_t i = 0; i < n; ++i)
        biggest = std::max(biggest, ++count[(p[i].Toa() - lo) >> shift]);
    // offsets[b]: first place of bucket b.
    for (std::size_t b = 1; b <= buckets; ++b)
        offsets[b] += offsets[b - 1];
    Packet* const out = scratch.Packets(n);
    std::uint32_t* const next = offsets.data();
    for (std::size_t i = 0; i < n; ++i)
        out[next[(p[i].Toa() - lo) >> shift]++] = p[i];
    // Now offsets[b] is the end of bucket b.
    std::copy(out, out + n, p);

    if (biggest <= kInsertionLimit) {
        // Every packet is in its bucket: the insertion sort moves packets only inside buckets.
        InsertionSort(p, p + n);
        return;
    }
    std::size_t begin = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t end = offsets[b];
        if (end - begin > kInsertionLimit)
            boost::sort::pdqsort(p + begin, p + end, ToaLess{});
        else
            InsertionSort(p + begin, p + end);
        begin = end;
    }
}

// Packets looked at from each end of a run for its minimum and maximum.
constexpr std::size_t kBoundProbe = 4096;

// Sorts more than 2 * kInsertionLimit packets. In a converted block no packet lies far
// from its place, so the minimum is among the first packets and the maximum among the last: the
// radix sort starts with those as bounds, and a full pass finds the true ones only when a time
// lies outside.
void SortRun(Packet* p, std::size_t n, SortScratch& scratch) {
    const std::size_t probe = std::min(n, kBoundProbe);
    std::uint64_t lo = p[0].Toa();
    for (std::size_t i = 1; i < probe; ++i)
        lo = std::min(lo, p[i].Toa());
    std::uint64_t hi = p[n - 1].Toa();
    for (std::size_t i = n - probe; i < n - 1; ++i)
        hi = std::max(hi, p[i].Toa());
    if (lo <= hi && RadixSort(p, n, lo, hi, scratch)) return;

    lo = hi = p[0].Toa();
    bool sorted = true;
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t t = p[i].Toa();
        sorted &= p[i - 1].Toa() <= t;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    if (sorted || RadixSort(p, n, lo, hi, scratch)) return;
    BucketSort(p, n, lo, hi, scratch);
}

// The per-block sort.
void SortByToa(std::span<Packet> packets) {
    const std::size_t n = packets.size();
    if (n < 2) return;
    Packet* const p = packets.data();
    if (n <= 2 * kInsertionLimit) {
        InsertionSort(p, p + n);
        return;
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        boost::sort::pdqsort(packets.begin(), packets.end(), ToaLess{});
        return;
    }
    thread_local SortScratch scratch;
    SortRun(p, n, scratch);
}

}  // namespace

namespace detail {

void SortBlockWith(BlockSortMethod method, std::span<Packet> packets) {
    switch (method) {
        case BlockSortMethod::Std: std::sort(packets.begin(), packets.end(), ToaLess{}); break;
        case BlockSortMethod::Pdq: boost::sort::pdqsort(packets.begin(), packets.end(), ToaLess{}); break;
        case BlockSortMethod::Spin: boost::sort::spinsort(packets.begin(), packets.end(), ToaLess{}); break;
        case BlockSortMethod::FlatStable:
            boost::sort::flat_stable_sort(packets.begin(), packets.end(), ToaLess{});
            break;
        case BlockSortMethod::Spread:
            boost::sort::spreadsort::integer_sort(packets.begin(), packets.end(), ToaShift{}, ToaLess{});
            break;
        case BlockSortMethod::Bucket: SortByToa(packets); break;
    }
}

void InsertionSortBlocks(std::list<PacketView>& blocks, std::size_t sorted_blocks) {
    // The blocks as one segmented sequence: positions are (segment, index).
    std::vector<std::span<Packet>> segs;
    for (auto& b : blocks)
        if (b.count != 0) segs.push_back(b.Packets());
    std::size_t skip = 0;
    {
        std::size_t k = 0;
        for (auto& b : blocks) {
            if (k++ == sorted_blocks) break;
            if (b.count != 0) ++skip;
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
                    if (ps == 0) break;
                    --ps;
                    pi = segs[ps].size();
                }
                --pi;
                if (!(x.Toa() < segs[ps][pi].Toa())) break;
                segs[ds][di] = segs[ps][pi];
                ds = ps;
                di = pi;
            }
            segs[ds][di] = x;
        }
    }
}

}  // namespace detail

// The radix sort with bounds from the block's ends is the fastest of the measured methods on
// converted blocks, from sorted input to disorder close to the sorter's window.
void SortPacketBlock(std::span<Packet> packets) { SortByToa(packets); }

void ToaSorter::PushPacketBlock(View&& view) {
    blocks_.push_back(std::move(view));
    ++block_count_;
}

ToaSorter::Iterator ToaSorter::FindNearestSortableBlock() {
    if (block_count_ < 2) return blocks_.end();
    const View& newest = blocks_.back();
    const std::uint64_t a = newest.count != 0 ? newest.packets[0].Toa() : newest.shutter_start;
    // Below the window nothing can be known to be complete yet.
    if (a < kSortWindow) return blocks_.end();
    const std::uint64_t limit = a - kSortWindow;
    auto it = blocks_.end();
    do {
        --it;
        const std::uint64_t b = it->count != 0 ? it->packets[it->count - 1].Toa() : a;
        if (b < limit) return it;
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
        if (block.count == 0) continue;
        std::span<Packet> fresh = block.Packets();
        if (!SortedByToa(fresh)) std::stable_sort(fresh.begin(), fresh.end(), ToaLess{});
        const std::uint64_t first = fresh.front().Toa();

        // Start of the tail: the first held packet with a time above `first`.
        auto start_block = next;
        std::size_t start_index = 0;
        for (auto it = next; it != blocks_.begin();) {
            --it;
            if (it->count == 0) continue;
            std::span<Packet> held = it->Packets();
            if (held.back().Toa() <= first) break;  // the tail starts after this block
            start_block = it;
            start_index = 0;
            if (held.front().Toa() <= first) {
                start_index = static_cast<std::size_t>(
                    std::upper_bound(held.begin(), held.end(), fresh.front(), ToaLess{}) - held.begin());
                break;
            }
        }
        if (start_block == next) continue;  // already in order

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
