// Receive arenas, slices and the packet ring.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "tpx3_pipeline/arena.hpp"
#include "tpx3_pipeline/memory_allocator.hpp"

namespace {

using tpx3_pipeline::Arena;
using tpx3_pipeline::ArenaSlice;
using Ring = tpx3_pipeline::raw_pkt_converter::Arena;
using tpx3_test::LogCapture;

// Only std::invalid_argument is turned into text. Any other exception leaves the helper and fails
// the test that called it, and "(accepted)" stands for a constructor that returned normally.
std::string ErrorOf(const Arena::Settings& s) {
    try {
        Arena a(s);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(Arena, RefusesBadSettings) {
    // Each row passes the checks that come before the one it names. 10 meets the alignment that 9
    // misses, but 10 % 6 leaves 4; 12 meets both, but 30 % 12 leaves 6. The huge capacity is 2^64
    // - 5, which is no multiple of 6 either, so its text also pins that the size limit is tested
    // before divisibility by the block size.
    struct {
        std::uint64_t block, capacity;
        const char* text;
    } cases[] = {
        {9, 0xF0000, "Arena block size is not divisible by arena alignment."},
        {10, 0xF0000, "Arena block size is not divisible by Timepix3 packet size."},
        {12, 30, "Arena capacity is not divisible by arena block size."},
        {0, 0xF0000, "Arena block size must not be zero."},
        {0xF0000, 0, "Arena capacity must not be zero."},
        {6, ~std::uint64_t{0} - 4, "Arena capacity is too large."},
        {0x3000, 0x3000, "(accepted)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf({c.block, c.capacity}), c.text) << c.block << " " << c.capacity;
}

TEST(Arena, TakesExactlyItsBlocks) {
    Arena a({0xF0000, 2 * 0xF0000});
    // The 4096 header bytes are reserved on top of the capacity and count as used from the start,
    // so two blocks fit in full although UsedBytes is not zero.
    EXPECT_EQ(a.ReservedSize(), 2u * 0xF0000 + 4096);
    EXPECT_EQ(a.UsedBytes(), 4096u);
    EXPECT_EQ(a.ConsumedOffset(), 4096u);
    EXPECT_TRUE(a.HasRoom());
    auto b1 = a.AllocateBlock();
    EXPECT_EQ(b1.pointer, a.Data());
    EXPECT_EQ(b1.length, 0xF0000u);
    auto b2 = a.AllocateBlock();
    EXPECT_EQ(b2.pointer, a.Data() + 0xF0000);
    EXPECT_FALSE(a.HasRoom());
    // Filling both blocks to their last byte shows that the whole length handed out is writable,
    // including the end of the range.
    std::memset(b1.pointer, 0xAB, b1.length);
    std::memset(b2.pointer, 0xCD, b2.length);
    EXPECT_THROW(a.AllocateBlock(), std::bad_alloc);
}

// A destroyed arena's range serves the next arena of the same size, already faulted in, and the
// new arena still holds exactly its blocks; ranges beyond the pool's bound are given back.
TEST(Arena, ReusesTheRangeOfADestroyedArena) {
    const Arena::Settings settings{0xF0000, 2 * 0xF0000};
    // Kept only as an address to compare with. It must not be read through once the inner scope
    // has ended.
    const std::byte* first_base = nullptr;
    {
        Arena a(settings);
        first_base = a.Base();
        // Both blocks are taken so that the whole range has been in use before it goes back; the
        // check on CommittedBytes for the next arena builds on this.
        a.AllocateBlock();
        a.AllocateBlock();
        EXPECT_FALSE(a.HasRoom());
    }
    // The pool is shared by the process and may hold ranges from earlier tests, so the count is
    // read here and later compared relative to it.
    const std::size_t pooled = Arena::PooledRanges();
    EXPECT_GE(pooled, 1u);
    Arena b(settings);
    EXPECT_EQ(b.Base(), first_base);
    EXPECT_EQ(Arena::PooledRanges(), pooled - 1);
    EXPECT_EQ(b.UsedBytes(), Arena::kHeaderSize);
    EXPECT_EQ(b.GetMemory().CommittedBytes(), b.ReservedSize());  // no fault on its blocks
    const Arena::Block one = b.AllocateBlock();
    EXPECT_EQ(one.pointer, b.Data());
    std::memset(one.pointer, 0x5A, one.length);  // writable
    b.AllocateBlock();
    EXPECT_FALSE(b.HasRoom());
    EXPECT_THROW(b.AllocateBlock(), std::bad_alloc);

    // Another size is not served from the pool.
    Arena other({0xF0000, 0xF0000});
    EXPECT_NE(other.Base(), first_base);

    // Many arenas destroyed at once: the pool keeps at most its bound.
    {
        // All these arenas are alive together, so none can reuse the range of another. When the
        // vector dies they hand back twice as many ranges as the pool may keep.
        std::vector<std::unique_ptr<Arena>> many;
        for (std::size_t i = 0; i < 2 * Arena::kPoolRanges; ++i)
            many.push_back(std::make_unique<Arena>(settings));
    }
    EXPECT_LE(Arena::PooledRanges(), Arena::kPoolRanges);
    EXPECT_LE(Arena::PooledBytes(), Arena::kPoolBytes);
}

TEST(SuperArena, SizesAndCommitSteps) {
    using SA = velk::alloc::SuperArena<2, 1048576>;
    // The inner handler checks the text and rethrows, because EXPECT_THROW only sees the type of
    // an exception that leaves the block.
    EXPECT_THROW(
        {
            try {
                SA s(3);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Invalid arena size 3 < 4");
                throw;
            }
        },
        std::invalid_argument);
    const auto page = velk::alloc::utils::PageSize();
    try {
        // 100 passes the minimum of 4 that stopped 3, so this reaches the page size check.
        // ADD_FAILURE runs only if the constructor accepts the size.
        SA s(100);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Arena must be at least one page big 100 < " + std::to_string(page));
    }

    SA small(3 * page);
    // Lengths are rounded up to a multiple of 2: 5 becomes 6, and UsedBytes counts the rounded
    // length.
    EXPECT_EQ(small.AllocateBlock(5).length, 6u);
    EXPECT_EQ(small.CommittedBytes(), 3 * page);  // the whole range when below one step
    EXPECT_EQ(small.UsedBytes(), 6u);

    SA big(8 << 20);
    big.AllocateBlock(100);
    EXPECT_EQ(big.CommittedBytes(), 1u << 20);
    // 100 + (1 MiB - 100) ends exactly on the first 1 MiB step, so nothing more is committed. The
    // next request, however small, crosses the step and commits the second MiB.
    big.AllocateBlock((1 << 20) - 100);
    EXPECT_EQ(big.CommittedBytes(), 1u << 20);
    big.AllocateBlock(1);
    EXPECT_EQ(big.CommittedBytes(), 2u << 20);

    SA large(8 << 20);
    // One request may span several steps; all of them must be committed before the block is
    // returned, which the memset over its full length exercises.
    auto b = large.AllocateBlock(2 << 20);
    EXPECT_EQ(large.CommittedBytes(), 2u << 20);
    std::memset(b.pointer, 1, b.length);
    EXPECT_THROW(large.AllocateBlock(7 << 20), std::bad_alloc);
    // The largest size_t would wrap if it were rounded up or added to the offset, and could then
    // look small enough to fit.
    EXPECT_THROW(large.AllocateBlock(~std::size_t{0}), std::bad_alloc);
    // 2 MiB are used, so exactly 6 MiB are left. That this succeeds shows that the two refused
    // requests took nothing.
    large.AllocateBlock(6 << 20);
    EXPECT_THROW(large.AllocateBlock(1), std::bad_alloc);
}

TEST(ArenaSlice, KeepsTheArenaAlive) {
    ArenaSlice slice;
    {
        auto arena = std::make_shared<Arena>(Arena::Settings{0x3000, 0x3000});
        auto block = arena->AllocateBlock();
        std::memset(block.pointer, 0x5A, block.length);
        slice = ArenaSlice{arena, block.pointer + 6, 12};
    }
    // The local shared_ptr is gone, so the slice is the sole owner. The reads below depend on it,
    // hence ASSERT.
    ASSERT_EQ(slice.arena.use_count(), 1);
    EXPECT_EQ(slice.Bytes().size(), 12u);
    for (auto b : slice)
        EXPECT_EQ(b, std::byte{0x5A});
}

TEST(PacketRing, PlacesBlocksWithoutOverlap) {
    Ring ring(100);
    std::byte* start = ring.Allocate(60);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(ring.Allocate(30), start + 60);
    ring.Deallocate(start, 60);
    // Bytes 60 to 90 are live and only 10 are left at the end, so 50 fits nowhere but in the
    // released first 60.
    EXPECT_EQ(ring.Allocate(50), start);  // wraps to the start
    EXPECT_EQ(ring.InUse(), 80u);
    {
        LogCapture log;
        EXPECT_EQ(ring.Allocate(20), nullptr);  // 20 bytes are free, but not in one piece
        EXPECT_TRUE(log.Has("Arena allocator failed to allocate block of size 20"));
    }
    // The gaps at 50 to 60 and 90 to 100 would both fit; the lower one is expected.
    EXPECT_EQ(ring.Allocate(10), start + 50);
}

TEST(PacketRing, OutOfOrderReleaseNeverHandsOutLiveBytes) {
    Ring ring(100);
    std::byte* a = ring.Allocate(40);
    std::byte* b = ring.Allocate(40);
    ring.Deallocate(b, 40);
    std::byte* c = ring.Allocate(30);  // a is still live at the start
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c, a + 40);
    // Live are 0 to 40 and two blocks of 30 from 40 on, which fills all 100 bytes. A single byte
    // must then be refused until a is released.
    EXPECT_EQ(ring.Allocate(30), c + 30);
    EXPECT_EQ(ring.Allocate(1), nullptr);
    ring.Deallocate(a, 40);
    EXPECT_EQ(ring.Allocate(40), a);
}

TEST(PacketRing, ReusesTheStartAndStillGrowsBehindTheNewest) {
    Ring ring(1000);
    std::byte* a = ring.Allocate(100);
    std::byte* b = ring.Allocate(100);
    std::byte* c = ring.Allocate(100);
    ring.Deallocate(a, 100);
    EXPECT_EQ(ring.Allocate(100), a);        // the start is free again
    EXPECT_EQ(ring.Allocate(100), c + 100);  // and the rest of the range stays usable
    ring.Deallocate(b, 100);
    // The gap left by b has 100 bytes, too few for 150, so the block goes to offset 400, behind
    // the newest one at the end.
    EXPECT_EQ(ring.Allocate(150), c + 200);
    EXPECT_EQ(ring.Allocate(100), b);  // the gap left by b
    // The ring is now packed from 0 to 550, so the furthest end and the bytes in use are the same
    // number.
    EXPECT_EQ(ring.HighWater(), 550u);
}

TEST(PacketRing, RandomTrafficNeverOverlaps) {
    Ring ring(1 << 18);
    // The fixed seed makes every run issue the same sequence, so a failure can be repeated.
    std::mt19937 rng(5);
    // Refusals are expected here; keep them off the terminal.
    const int verbosity = velk::log::StderrVerbosity();
    velk::log::SetStderrVerbosity(velk::log::kCritical);
    // A model of the live blocks, ordered by address. Since they never overlap, a new block needs
    // checking only against its two neighbours.
    std::map<std::byte*, std::size_t> live;
    std::size_t refused = 0;
    for (int i = 0; i < 20000; ++i) {
        // With nothing live there is nothing to release, and rng() % live.size() would divide by
        // zero, so an empty model forces an allocation.
        if (live.empty() || rng() % 2 != 0) {
            const std::size_t size = 8 + 8 * (rng() % 1000);
            std::byte* p = ring.Allocate(size);
            if (p == nullptr) {
                ++refused;
                continue;
            }
            ASSERT_GE(p, ring.Buffer());
            ASSERT_LE(p + size, ring.Buffer() + ring.Capacity());
            auto next = live.lower_bound(p);
            if (next != live.end()) {
                ASSERT_LE(p + size, next->first);
            }
            if (next != live.begin()) {
                ASSERT_LE(std::prev(next)->first + std::prev(next)->second, p);
            }
            live.emplace(p, size);
        } else {
            auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(rng() % live.size()));
            ring.Deallocate(it->first, it->second);
            live.erase(it);
        }
    }
    velk::log::SetStderrVerbosity(verbosity);
    // Without a refusal the ring would never have run full and the test would have missed that
    // case.
    EXPECT_GT(refused, 0u);
    for (auto& [p, size] : live)
        ring.Deallocate(p, size);
    EXPECT_EQ(ring.InUse(), 0u);
    EXPECT_EQ(ring.Allocate(1 << 18), ring.Buffer());  // everything joined again
}

// Pre-faulting makes the first bytes of the ring resident (and no more), hands out nothing, and
// allocation goes on as before.
TEST(PacketRing, PrefaultMakesOnlyTheFirstBytesResident) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Ring ring(std::size_t{64} << 20);
    auto resident = [&](std::size_t from, std::size_t length) {
        // mincore fills one byte per page, so the vector is sized by rounding the length up to
        // whole pages; bit 0 of each byte tells whether the page is resident.
        std::vector<unsigned char> pages((length + page - 1) / page);
        EXPECT_EQ(mincore(const_cast<std::byte*>(ring.Buffer()) + from, length, pages.data()), 0);
        std::size_t n = 0;
        for (unsigned char p : pages)
            n += p & 1;
        return n;
    };
    EXPECT_EQ(resident(0, std::size_t{16} << 20), 0u);
    ring.Prefault(std::size_t{4} << 20);
    EXPECT_EQ(resident(0, std::size_t{4} << 20), (std::size_t{4} << 20) / page);
    EXPECT_EQ(resident(std::size_t{8} << 20, std::size_t{8} << 20), 0u);
    EXPECT_EQ(ring.InUse(), 0u);
    EXPECT_EQ(ring.HighWater(), 0u);
    ring.Prefault(std::size_t{1} << 40);  // clamped to the capacity
    std::byte* a = ring.Allocate(4096);
    ASSERT_EQ(a, ring.Buffer());
    std::memset(a, 1, 4096);
    ring.Deallocate(a, 4096);
    EXPECT_EQ(ring.InUse(), 0u);
}

TEST(PacketRing, RefusesWhenFull) {
    Ring ring(100);
    std::byte* p = ring.Allocate(30);
    ASSERT_NE(p, nullptr);
    LogCapture log;
    // 70 bytes are free, so 80 cannot fit. The refusal must leave the 30 bytes in use untouched.
    EXPECT_EQ(ring.Allocate(80), nullptr);
    EXPECT_TRUE(log.Has("Arena allocator failed to allocate block of size 80"));
    EXPECT_EQ(ring.InUse(), 30u);
    ring.Deallocate(p, 30);
    EXPECT_EQ(ring.InUse(), 0u);
    EXPECT_EQ(ring.Allocate(100), p);
    EXPECT_THROW(Ring(0), std::invalid_argument);
}

TEST(PacketRing, MemoryFollowsUse) {
    // A large ring costs nothing until used, and a steady stream reuses the same bytes.
    Ring ring(std::size_t{64} << 30);
    std::byte* first = ring.Allocate(1 << 20);
    ASSERT_NE(first, nullptr);
    std::memset(first, 1, 1 << 20);
    std::byte* prev = first;
    for (int i = 0; i < 1000; ++i) {
        // The next block is taken before the previous one is released, so two are live at a time
        // and the stream needs about 2 MiB. Each block is written, so a position that kept moving
        // forward would touch new pages every round; the 4 MiB bound catches that.
        std::byte* next = ring.Allocate(1 << 20);
        ASSERT_NE(next, nullptr);
        std::memset(next, 2, 1 << 20);
        ring.Deallocate(prev, 1 << 20);
        prev = next;
        ASSERT_LT(next, first + (std::size_t{4} << 20));
    }
    ring.Deallocate(prev, 1 << 20);
    EXPECT_EQ(ring.InUse(), 0u);
}

}  // namespace
