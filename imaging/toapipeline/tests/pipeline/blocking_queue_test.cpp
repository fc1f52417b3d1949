#include "tpx3_pipeline/pipeline/blocking_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using tpx3_pipeline::BlockingQueue;

// Counts live instances, to see that a queue releases what it holds or refuses.
struct Counted {
    static inline std::atomic<int> live{0};
    int value = -1;
    bool owns = false;
    Counted() = default;
    explicit Counted(int v) : value(v), owns(true) { ++live; }
    Counted(Counted&& o) noexcept : value(o.value), owns(o.owns) { o.owns = false; }
    Counted& operator=(Counted&& o) noexcept {
        if (this != &o) {
            if (owns) --live;
            value = o.value;
            owns = o.owns;
            o.owns = false;
        }
        return *this;
    }
    ~Counted() {
        if (owns) --live;
    }
};

TEST(BlockingQueue, KeepsOrderAcrossThreadsAndWaitsWhileFull) {
    BlockingQueue<8, std::unique_ptr<int>> q;
    constexpr int kItems = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i)
            ASSERT_TRUE(q.Push(std::make_unique<int>(i)));
    });
    for (int i = 0; i < kItems; ++i) {
        std::unique_ptr<int> item = q.Pop();
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(*item, i);
    }
    producer.join();
    EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BlockingQueue, PushesOfTwoProducersAreSerialised) {
    BlockingQueue<16, std::pair<int, int>> q;
    constexpr int kEach = 5000;
    auto produce = [&](int who) {
        for (int i = 0; i < kEach; ++i)
            ASSERT_TRUE(q.Push({who, i}));
    };
    std::thread a(produce, 0), b(produce, 1);
    int next[2] = {0, 0};
    for (int n = 0; n < 2 * kEach; ++n) {
        const auto [who, i] = q.Pop();
        ASSERT_EQ(i, next[who]);
        ++next[who];
    }
    a.join();
    b.join();
    EXPECT_EQ(next[0], kEach);
    EXPECT_EQ(next[1], kEach);
}

TEST(BlockingQueue, CloseRefusesPushesWakesTheConsumerAndReleasesAWaitingProducer) {
    Counted::live = 0;
    {
        BlockingQueue<2, Counted> q;
        ASSERT_TRUE(q.Push(Counted(1)));
        ASSERT_TRUE(q.Push(Counted(2)));
        // A producer waiting on the full ring gives up once the queue is closed.
        std::atomic<int> blocked_result{-1};
        std::thread producer([&] { blocked_result = q.Push(Counted(3)) ? 1 : 0; });
        // A consumer waiting for an item that will not come returns when the queue is closed.
        BlockingQueue<2, Counted> empty;
        std::optional<Counted> got;
        std::thread consumer([&] { got = empty.PopFor(std::chrono::hours(1)); });
        q.Close();
        empty.Close();
        producer.join();
        consumer.join();
        EXPECT_EQ(blocked_result, 0);
        EXPECT_FALSE(got.has_value());
        EXPECT_FALSE(q.Push(Counted(4)));
        EXPECT_EQ(q.Refused(), 2u);
        EXPECT_FALSE(q.PopFor(std::chrono::microseconds(0)).has_value());
        EXPECT_EQ(Counted::live, 2);  // the refused items are released at once
    }
    EXPECT_EQ(Counted::live, 0);  // items still held go with the queue
}

TEST(BlockingQueue, UnboundedQueueKeepsEveryItemInOrder) {
    Counted::live = 0;
    {
        BlockingQueue<4, Counted> q;
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(q.Push(Counted(i)));
        std::thread waiting([&] { ASSERT_TRUE(q.Push(Counted(4))); });  // waits: the ring is full
        q.SetUnbounded();
        waiting.join();
        for (int i = 5; i < 40; ++i)
            ASSERT_TRUE(q.Push(Counted(i)));
        EXPECT_EQ(q.SizeApprox(), 40u);
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(q.Pop().value, i);
        // Ring room again, but later pushes still queue up behind the overflow.
        ASSERT_TRUE(q.Push(Counted(40)));
        for (int i = 30; i <= 40; ++i)
            ASSERT_EQ(q.Pop().value, i);
        for (int i = 41; i < 45; ++i)
            ASSERT_TRUE(q.Push(Counted(i)));
        EXPECT_EQ(Counted::live, 4);
    }
    EXPECT_EQ(Counted::live, 0);
}

}  // namespace
