// The provider queue: items in order, the end mark behind them even when the ring is full, and a
// consumer that sleeps until either arrives.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "queue.hpp"

namespace {

using Queue = velk::sdk::impl::Queue<std::unique_ptr<int>>;

TEST(ProviderQueue, EndMarkComesAfterEveryItemAlsoWhenTheRingIsFull) {
    Queue queue(4);
    int pushed = 0;
    while (queue.TryPush(std::make_unique<int>(pushed)))
        ++pushed;
    EXPECT_EQ(pushed, 4);
    auto refused = std::make_unique<int>(99);
    EXPECT_FALSE(queue.TryPush(refused));
    EXPECT_TRUE(refused);  // a refused item stays with the caller
    queue.PushEnd();
    EXPECT_EQ(queue.Count(), 5u);
    for (int i = 0; i < pushed; ++i) {
        auto item = queue.Pop();
        ASSERT_TRUE(item);
        EXPECT_EQ(*item, i);
    }
    EXPECT_FALSE(queue.Pop());
    std::unique_ptr<int> none;
    EXPECT_FALSE(queue.TryPop(none));
}

TEST(ProviderQueue, ConsumerWakesForItemsAndForTheEnd) {
    Queue queue;
    constexpr int kItems = 10000;
    std::vector<int> seen;
    std::thread consumer([&] {
        while (auto item = queue.Pop())
            seen.push_back(*item);
    });
    for (int i = 0; i < kItems; ++i) {
        auto item = std::make_unique<int>(i);
        while (!queue.TryPush(item))
            std::this_thread::yield();
    }
    queue.PushEnd();
    consumer.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

}  // namespace
