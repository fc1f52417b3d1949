// Per-block sort and the sorter across blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

#include "tpx3_pipeline/detail/sort_candidates.hpp"
#include "tpx3_pipeline/toa_sorter.hpp"

namespace {

using tpx3_pipeline::ToaSorter;
using tpx3_pipeline::raw_pkt_converter::dd_toa_tot::AllocatePacketArray;
using tpx3_pipeline::raw_pkt_converter::dd_toa_tot::Packet;
using tpx3_pipeline::raw_pkt_converter::dd_toa_tot::PacketView;

// Checks that packets are put in time order at two levels: SortPacketBlock within one block, and
// ToaSorter across the borders of consecutive blocks. The sorter tests push blocks, ask
// FindNearestSortableBlock how far the order is final, and take the finished blocks out with
// SortUpTo; passing GetLastBlockEnd flushes everything. Results are compared with standard library
// sorts of the same packets. Where the order of equal times is not fixed, both sides are first
// sorted by time and address.
PacketView Block(const std::vector<Packet>& packets, std::uint64_t shutter_start = 0) {
    PacketView v;
    v.packets = AllocatePacketArray(packets.size());
    std::copy(packets.begin(), packets.end(), v.packets.get());
    v.count = packets.size();
    v.shutter_start = shutter_start;
    return v;
}

// The packets differ only in their ToA, which keeps the given order, so a block can also be built
// unsorted.
PacketView BlockOfToas(std::initializer_list<std::uint64_t> toas) {
    std::vector<Packet> p;
    for (auto t : toas)
        p.emplace_back(0, 0, t);
    return Block(p);
}

// Copies the packets out, so the result stays valid after a temporary list of released blocks is
// gone.
std::vector<Packet> Flatten(const std::list<PacketView>& blocks) {
    std::vector<Packet> out;
    for (const auto& b : blocks)
        out.insert(out.end(), b.packets.get(), b.packets.get() + b.count);
    return out;
}

// A block counts as sortable once its last packet is at least the sort window older than the
// newest block. The end iterator means that there is none yet.
TEST(ToaSorter, NearestSortableBlock) {
    ToaSorter s;
    EXPECT_EQ(s.FindNearestSortableBlock(), s.GetLastBlockEnd());
    s.PushPacketBlock(BlockOfToas({50, 100}));
    EXPECT_EQ(s.FindNearestSortableBlock(), s.GetLastBlockEnd());  // one block: never
    s.PushPacketBlock(BlockOfToas({0x100, 0x100000}));
    s.PushPacketBlock(BlockOfToas({0x90000, 0x90010}));
    // The middle block ends at 0x100000, later than the newest block begins, so the search has to
    // go back to the block ending at 100.
    auto it = s.FindNearestSortableBlock();
    ASSERT_NE(it, s.GetLastBlockEnd());
    EXPECT_EQ(it->packets[it->count - 1].Toa(), 100u);
    // SortUpTo releases the blocks in front of the given one and keeps that block itself. Here it
    // is the first block, so nothing comes out and all three remain.
    EXPECT_TRUE(s.SortUpTo(it).empty());
    EXPECT_EQ(s.BlockCount(), 3u);

    // Flushing also empties the sorter for the next part of the test.
    auto rest3 = s.SortUpTo(s.GetLastBlockEnd());
    EXPECT_EQ(rest3.size(), 3u);

    // The same two blocks with a newest block starting at 0x200000: the second block is found
    // and the first one is released.
    s.PushPacketBlock(BlockOfToas({50, 100}));
    s.PushPacketBlock(BlockOfToas({0x100, 0x100000}));
    s.PushPacketBlock(BlockOfToas({0x200000}));
    it = s.FindNearestSortableBlock();
    ASSERT_NE(it, s.GetLastBlockEnd());
    EXPECT_EQ(it->packets[it->count - 1].Toa(), 0x100000u);
    // Now the second block is the nearest sortable one, so only the first is released; the second
    // and the newest stay behind.
    auto released = s.SortUpTo(it);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released.front().packets[1].Toa(), 100u);
    EXPECT_EQ(s.BlockCount(), 2u);

    auto rest = s.SortUpTo(s.GetLastBlockEnd());
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_EQ(s.BlockCount(), 0u);
    EXPECT_TRUE(s.Empty());
}

TEST(ToaSorter, NothingSortableInsideTheFirstWindow) {
    ToaSorter s;
    s.PushPacketBlock(BlockOfToas({1, 2}));
    // The first block ends at 2, which is kSortWindow - 3 before this time and so still inside the
    // window. The later push at kSortWindow + 3 is kSortWindow + 1 away and makes that block
    // sortable.
    s.PushPacketBlock(BlockOfToas({ToaSorter::kSortWindow - 1}));
    EXPECT_EQ(s.FindNearestSortableBlock(), s.GetLastBlockEnd());
    s.PushPacketBlock(BlockOfToas({ToaSorter::kSortWindow + 3}));
    auto it = s.FindNearestSortableBlock();
    ASSERT_NE(it, s.GetLastBlockEnd());
    EXPECT_EQ(it->packets[0].Toa(), 1u);
}

TEST(ToaSorter, EmptyBlocksUseShutterStartAndNeighbours) {
    ToaSorter s;
    s.PushPacketBlock(BlockOfToas({10}));
    s.PushPacketBlock(Block({}, 0x100000));  // no packets: newest time is its shutter start
    auto it = s.FindNearestSortableBlock();
    ASSERT_NE(it, s.GetLastBlockEnd());
    EXPECT_EQ(it->count, 1u);
    s.PushPacketBlock(Block({}, 0));
    auto all = s.SortUpTo(s.GetLastBlockEnd());
    // Empty blocks are released as well, so the block count is three although only one packet
    // comes out.
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(Flatten(all).size(), 1u);
}

TEST(ToaSorter, FlushSortsAcrossBordersStablyAndKeepsBlockData) {
    ToaSorter s;
    // The second constructor argument is left at zero and the address tells the packets apart,
    // which makes the order of the three packets at time 30 visible.
    auto b1 = Block({{1, 0, 10}, {2, 0, 20}, {3, 0, 30}, {4, 0, 40}}, 7);
    b1.tdc[0] = {1, 2};
    b1.ends_shutter = true;
    s.PushPacketBlock(std::move(b1));
    s.PushPacketBlock(Block({{5, 0, 15}, {6, 0, 30}}, 8));
    s.PushPacketBlock(Block({{7, 0, 5}, {8, 0, 30}, {9, 0, 50}}, 9));
    auto out = s.SortUpTo(s.GetLastBlockEnd());
    ASSERT_EQ(out.size(), 3u);
    // Equal times keep the order in which their blocks were pushed, so the packets at 30 come out
    // as 3, 6, 8.
    const std::vector<Packet> expect = {{7, 0, 5},  {1, 0, 10}, {5, 0, 15}, {2, 0, 20}, {3, 0, 30},
                                        {6, 0, 30}, {8, 0, 30}, {4, 0, 40}, {9, 0, 50}};
    EXPECT_EQ(Flatten(out), expect);
    auto it = out.begin();
    // Packets move between blocks but each block keeps its size and its own data. The first block
    // now holds times 5, 10, 15 and 20, two of them from other blocks, and still has shutter start
    // 7 and its TDC times.
    EXPECT_EQ(it->count, 4u);
    EXPECT_EQ(it->shutter_start, 7u);
    EXPECT_EQ(it->tdc[0], (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(it->ends_shutter);
    ++it;
    EXPECT_EQ(it->count, 2u);
    EXPECT_EQ(it->shutter_start, 8u);
    EXPECT_FALSE(it->ends_shutter);
    EXPECT_EQ((++it)->count, 3u);
}

TEST(ToaSorter, UnsortedBlockIsStillOrdered) {
    ToaSorter s;
    s.PushPacketBlock(BlockOfToas({3, 9}));
    // The second block is unsorted in itself and also reaches below the first, so merging blocks
    // that are assumed to be sorted would not be enough.
    s.PushPacketBlock(BlockOfToas({8, 1, 5, 1}));
    auto out = Flatten(s.SortUpTo(s.GetLastBlockEnd()));
    std::vector<std::uint64_t> toas;
    for (auto& p : out)
        toas.push_back(p.Toa());
    EXPECT_EQ(toas, (std::vector<std::uint64_t>{1, 1, 3, 5, 8, 9}));
}

// A nearly sorted stream in pre-sorted blocks, released step by step as the main sort step does,
// equals a stable sort of the pre-sorted blocks, and the merge equals the insertion sort.
TEST(ToaSorter, StreamReleasedInGlobalOrder) {
    for (std::uint64_t disorder : {0ull, 16ull, 0x4000ull, 0x7FFF0ull / 2}) {
        std::mt19937_64 rng(disorder + 1);
        ToaSorter sorter;
        std::list<PacketView> mirror;  // copies for the insertion sort
        std::vector<Packet> all;
        std::vector<Packet> released;
        std::uint64_t t = 0x10;
        std::size_t blocks_released = 0;
        for (int b = 0; b < 60; ++b) {
            std::vector<Packet> p(1 + rng() % 3000);
            for (auto& x : p) {
                // Time advances by 0 to 63 units per packet, and each packet then lags by up to
                // the disorder. The lag is limited to t so that the subtraction cannot wrap below
                // zero.
                t += rng() % 64;
                // few distinct times so ties are common
                x = Packet(static_cast<std::uint32_t>(rng() % 65536), 0,
                           (t - std::min(t, rng() % (disorder + 1))) & ~0xFull);
            }
            tpx3_pipeline::SortPacketBlock(std::span(p));
            // The reference is built from blocks that are already sorted, because the per-block
            // sort may leave equal times in any order. The stable sort below then starts from the
            // same order of ties as the sorter.
            all.insert(all.end(), p.begin(), p.end());
            mirror.push_back(Block(p));
            sorter.PushPacketBlock(Block(p));
            auto it = sorter.FindNearestSortableBlock();
            // Blocks taken out here are final. A later packet with an earlier time would show up
            // as a mismatch, since released output is only appended to.
            if (it != sorter.GetLastBlockEnd()) {
                auto out = sorter.SortUpTo(it);
                blocks_released += out.size();
                auto f = Flatten(out);
                released.insert(released.end(), f.begin(), f.end());
            }
        }
        auto f = Flatten(sorter.SortUpTo(sorter.GetLastBlockEnd()));
        released.insert(released.end(), f.begin(), f.end());
        std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.Toa() < b.Toa(); });
        EXPECT_EQ(released, all) << "disorder " << disorder;
        // Only releases inside the loop are counted, so this fails if everything had waited for
        // the final flush.
        EXPECT_GT(blocks_released, 0u);

        if (disorder <= 0x4000) {  // the insertion sort is slow on large disorder
            tpx3_pipeline::detail::InsertionSortBlocks(mirror);
            EXPECT_EQ(Flatten(mirror), all);
        }
    }
}

TEST(BlockSort, AllMethodsOrderByToa) {
    using tpx3_pipeline::detail::BlockSortMethod;
    std::mt19937_64 rng(3);
    std::vector<Packet> base(20000);
    std::uint64_t t = 0;
    // The base time rises by 0 to 7 per packet while the added jitter reaches 4095, so packets are
    // out of order over many positions but the block as a whole still rises.
    for (auto& p : base) {
        t += rng() % 8;
        p = Packet(static_cast<std::uint32_t>(rng()), 0, t + rng() % 4096);
    }
    auto by_toa = [](auto& a, auto& b) { return a.Toa() < b.Toa(); };
    for (auto m : {BlockSortMethod::Std, BlockSortMethod::Pdq, BlockSortMethod::Spin, BlockSortMethod::FlatStable,
                   BlockSortMethod::Spread, BlockSortMethod::Bucket}) {
        auto v = base;
        tpx3_pipeline::detail::SortBlockWith(m, std::span(v));
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), by_toa)) << static_cast<int>(m);
        // Sorting both sides by time and address removes the freedom in the order of ties. Any
        // difference left is a packet that was lost, duplicated or changed.
        auto a = v;
        auto b = base;
        std::sort(a.begin(), a.end(),
                  [](auto& x, auto& y) { return std::pair(x.Toa(), x.Address()) < std::pair(y.Toa(), y.Address()); });
        std::sort(b.begin(), b.end(),
                  [](auto& x, auto& y) { return std::pair(x.Toa(), x.Address()) < std::pair(y.Toa(), y.Address()); });
        EXPECT_EQ(a, b);  // a permutation of the input
    }
}

// Inputs that break what converted blocks usually guarantee (little disorder, times spread evenly
// between the block's minimum and maximum): the per-block sort stays a full sort.
TEST(BlockSort, AnyInputIsSorted) {
    using tpx3_pipeline::detail::BlockSortMethod;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::size_t n;
        std::function<std::uint64_t(std::size_t, std::mt19937_64&)> toa;
    };
    // The cases aim at the arithmetic on a block's time range. Equal times make the range zero,
    // and having both 0 and the largest value makes max - min + 1 overflow to zero. The far
    // outliers squeeze nearly all packets into a sliver of the range, and the dense case puts
    // 100000 packets on 64 distinct times in two clusters 2^40 apart.
    const std::vector<Case> cases = {
        {"empty", 0, [](std::size_t, auto&) { return 0ull; }},
        {"one", 1, [](std::size_t, auto&) { return 5ull; }},
        {"two reversed", 2, [](std::size_t i, auto&) { return 2ull - i; }},
        {"small reversed", 63, [](std::size_t i, auto&) { return 1000ull - i; }},
        {"sorted", 100000, [](std::size_t i, auto&) { return 16ull * i; }},
        {"reversed", 100000, [](std::size_t i, auto&) { return 16ull * (100000 - i); }},
        {"all equal", 100000, [](std::size_t, auto&) { return 0x123456789ull; }},
        {"two values", 100000, [](std::size_t i, auto&) { return i % 3 == 0 ? 7ull : 3ull; }},
        {"random 64-bit", 100000, [](std::size_t, auto& rng) { return rng(); }},
        {"random with both ends", 100000,
         [](std::size_t i, auto& rng) { return i == 10   ? 0ull
                                               : i == 20 ? kMax
                                                         : rng(); }},
        {"clustered with far outliers", 100000,
         [](std::size_t i, auto& rng) { return i % 5000 == 0 ? kMax - i : 1000 + rng() % 4096; }},
        {"disorder beyond the window", 100000,
         [](std::size_t i, auto& rng) { return 0x1000000 + 4 * i - rng() % 0x800000; }},
        {"sawtooth", 100000, [](std::size_t i, auto&) { return (i % 1000) * 1000 + i / 1000; }},
        {"dense buckets", 100000, [](std::size_t i, auto&) { return (i * 7919) % 64 + ((i % 2) << 40); }},
        {"extremes far from the ends", 100000,
         [](std::size_t i, auto&) {
             // The smallest time is in the middle and the largest, 1605000, at index 30000; the
             // others end at 1600984. Looking only at the ends of the block would therefore miss
             // both extremes.
             return i == 50000 ? 0ull : i == 30000 ? 16ull * 100000 + 5000 : 1000 + 16ull * i;
         }},
        {"nearly sorted", 100000, [](std::size_t i, auto& rng) { return 0x10000 + 16 * i - rng() % 6400; }},
    };
    auto by_toa = [](const Packet& a, const Packet& b) { return a.Toa() < b.Toa(); };
    auto by_toa_address = [](const Packet& x, const Packet& y) {
        return std::pair(x.Toa(), x.Address()) < std::pair(y.Toa(), y.Address());
    };
    for (const auto& c : cases) {
        // A fixed seed per block size makes every run see the same input.
        std::mt19937_64 rng(c.n + 1);
        std::vector<Packet> input(c.n);
        // Indices 65536 apart share the low 16 address bits, and their second value as well,
        // because 65536 is a multiple of 1024. Packets that tie in time and address are thus
        // identical, and the sorted reference is unique.
        for (std::size_t i = 0; i < c.n; ++i)
            input[i] = Packet(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i % 1024), c.toa(i, rng));
        auto expect = input;
        std::sort(expect.begin(), expect.end(), by_toa_address);
        // These methods are called directly, so both face every input no matter which one
        // SortPacketBlock would choose.
        for (auto m : {BlockSortMethod::Spread, BlockSortMethod::Bucket}) {
            auto v = input;
            tpx3_pipeline::detail::SortBlockWith(m, std::span(v));
            EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), by_toa)) << c.name << " method " << static_cast<int>(m);
            std::sort(v.begin(), v.end(), by_toa_address);  // equal times in any order
            EXPECT_EQ(v, expect) << c.name << " method " << static_cast<int>(m);
        }
        // The general entry point gets a fresh copy of the unsorted input, as v in the loop above
        // has already been sorted.
        auto v = input;
        tpx3_pipeline::SortPacketBlock(std::span(v));
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), by_toa)) << c.name;
    }
}

}  // namespace
