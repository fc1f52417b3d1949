// The buffer producers driven as the USB layer drives them: completions in submission order, each
// followed by the resubmission's AllocateBuffer and the DiscardBuffer of the completed buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "buffer_producers.hpp"
#include "velk/testing/log_capture.hpp"

namespace {

using velk::log::kError;
using velk::log::kWarning;
using velk::sdk::acquisition::detail::SliceItem;
using velk::sdk::acquisition::detail::UsbArenaBufferProvider;
using velk::sdk::acquisition::detail::UsbVectorBufferProvider;
using velk::testing::LogCapture;
using velk::usb::device::UsbBuffer;

// Stream content as a function of the stream offset alone, so a reader can check any piece without
// keeping what was sent. The shifted term breaks the 256-byte period that offset * 7 would have:
// offset 0 gives 0, offset 256 gives 1792 + 1, which is 1 in a byte. Data displaced by 256 bytes
// is therefore noticed too.
std::uint8_t PatternByte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 7 + (offset >> 8)); }

// Plays the perpetual transfer: `in_flight` buffers lent at the start, completed front first.
template <typename Producer>
class FakeTransfer {
public:
    // The buffers are lent between BeginStream and StartDone, because the producer treats a
    // refusal in that phase differently: it throws, while after StartDone it returns a null
    // buffer, which Complete relies on. The producer is held by reference and must outlive the
    // transfer.
    FakeTransfer(Producer& producer, std::size_t in_flight, std::uint32_t size) : producer_(producer), size_(size) {
        producer_.BeginStream();
        for (std::size_t i = 0; i < in_flight; ++i)
            lent_.push_back(producer_.AllocateBuffer(size_));
        producer_.StartDone();
    }

    // Completes the oldest buffer with `bytes` of the stream's pattern; false when the producer
    // refused the resubmission (the transfer then fails and gives back everything).
    bool Complete(std::uint32_t bytes) {
        // Needs a buffer in flight, and `bytes` must not exceed the buffer size. This is a copy of
        // the descriptor; the data still goes into the producer's memory through its pointer.
        UsbBuffer buffer = lent_.front();
        lent_.pop_front();
        for (std::uint32_t i = 0; i < bytes; ++i)
            buffer.buffer[i] = PatternByte(offset_ + i);
        // Advanced even when the resubmission is refused below, since BufferReady has handed over
        // the data by then. Offset() is thus the total a drain must arrive at.
        offset_ += bytes;
        buffer.actual = bytes;
        producer_.BufferReady(buffer);
        // The next buffer is requested while the completed one is still lent, so for a moment the
        // producer has one more buffer out than are in flight.
        const UsbBuffer next = producer_.AllocateBuffer(size_);
        producer_.DiscardBuffer(buffer);
        if (next.buffer == nullptr) {
            Cancel();
            return false;
        }
        lent_.push_back(next);
        return true;
    }
    // Cancels what is in flight.
    void Cancel() {
        // Buffers go back without a BufferReady before them, which is how the producer tells a
        // cancelled or failed transfer from a completed one. Returning the last one ends the
        // stream.
        while (!lent_.empty()) {
            producer_.DiscardBuffer(lent_.front());
            lent_.pop_front();
        }
    }
    std::uint64_t Offset() const { return offset_; }

private:
    Producer& producer_;
    std::uint32_t size_;
    std::deque<UsbBuffer> lent_;
    std::uint64_t offset_ = 0;
};

// True for a length of 0, which the slices of zero-length transfers need.
bool IsPattern(const std::byte* data, std::size_t length, std::uint64_t offset) {
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<std::uint8_t>(data[i]) != PatternByte(offset + i)) return false;
    return true;
}

// A slice in comparable form: the arena as a small number instead of a pointer, and the offset
// counted from the start of that arena, so that expected results can be written as constants.
struct Slice {
    int arena;  // by order of first appearance
    std::uint64_t offset;
    std::uint64_t length;
    // True when a short transfer closed the slice; false when a full arena, a failed transfer or
    // the end of the stream did.
    bool last;
    friend bool operator==(const Slice&, const Slice&) = default;
};
// Lets gtest print readable slices when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Slice& s) {
    return os << "{arena " << s.arena << ", offset " << s.offset << ", length " << s.length << ", last " << s.last
              << "}";
}

// Reads what is queued, up to and including the end mark when `until_end`.
std::vector<Slice> Drain(UsbArenaBufferProvider& producer, std::uint64_t& offset, bool until_end, bool* ended) {
    // The numbering starts anew with each call, so arena 0 is the first one seen in this drain.
    std::map<const void*, int> arenas;
    std::vector<Slice> slices;
    *ended = false;
    // With `until_end` the loop goes on reading past an empty queue and stops only at the end
    // mark, so the stream must have been ended before. Without it, a stream with buffers still in
    // flight can be inspected.
    while (producer.Queued() > 0 || (until_end && !*ended)) {
        SliceItem item = producer.Read();
        // An empty item is the end mark. A zero-length slice is not empty in this sense: it
        // arrives as an item with length 0.
        if (!item) {
            *ended = true;
            break;
        }
        const auto* arena = item->slice.arena.get();
        // emplace leaves a known arena's number alone and gives a new one the map's size before
        // the insertion: 0 for the first, 1 for the second.
        const int index = arenas.emplace(arena, static_cast<int>(arenas.size())).first->second;
        // `offset` runs on across slices and back to the caller, so a lost or repeated piece
        // breaks the pattern here or the total compared afterwards.
        EXPECT_TRUE(IsPattern(item->slice.data, item->slice.length, offset));
        offset += item->slice.length;
        slices.push_back({index, static_cast<std::uint64_t>(item->slice.data - arena->Data()), item->slice.length,
                          item->last});
    }
    return slices;
}

TEST(ArenaProducer, SlicesFollowShortTransfersAndArenaEnds) {
    constexpr std::uint32_t B = 12;
    struct Case {
        const char* name;
        std::uint64_t capacity;
        std::size_t in_flight;
        std::vector<std::uint32_t> received;
        std::vector<Slice> want;
    };
    // With B = 12, {B, 7, 3} in a 48-byte arena gives a slice of 12 + 7 = 19 bytes at offset 0.
    // The short transfer leaves 5 bytes of its block unused, so the next slice starts at 24, not
    // 19. A full arena closes its slice with `last` false, and a zero-length transfer after it
    // then yields an empty slice in the next arena.
    const Case cases[] = {
        {"two full transfers fill an arena", 2 * B, 4, {B, B}, {{0, 0, 2 * B, false}}},
        {"the next transfer goes to a new arena", 2 * B, 4, {B, B, 5}, {{0, 0, 2 * B, false}, {1, 0, 5, true}}},
        {"full then short", 4 * B, 4, {B, 7}, {{0, 0, B + 7, true}}},
        {"after a short transfer the next slice starts at the third block",
         4 * B,
         4,
         {B, 7, 3},
         {{0, 0, B + 7, true}, {0, 2 * B, 3, true}}},
        {"zero-length transfer with nothing pending", 4 * B, 4, {0}, {{0, 0, 0, true}}},
        {"zero-length transfer right at an arena's end", 2 * B, 4, {B, B, 0}, {{0, 0, 2 * B, false}, {1, 0, 0, true}}},
        {"short transfer in an arena's last block", 2 * B, 4, {B, 5, B, 0}, {{0, 0, B + 5, true}, {1, 0, B, true}}},
        {"sixteen in flight across eight arenas",
         2 * B,
         16,
         std::vector<std::uint32_t>(16, B),
         {{0, 0, 2 * B, false},
          {1, 0, 2 * B, false},
          {2, 0, 2 * B, false},
          {3, 0, 2 * B, false},
          {4, 0, 2 * B, false},
          {5, 0, 2 * B, false},
          {6, 0, 2 * B, false},
          {7, 0, 2 * B, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbArenaBufferProvider producer;
        producer.SetSettings({B, c.capacity});
        FakeTransfer transfer(producer, c.in_flight, B);
        for (const std::uint32_t r : c.received)
            ASSERT_TRUE(transfer.Complete(r));
        std::uint64_t offset = 0;
        bool ended = false;
        // Read before the cancel: only slices closed by a short transfer or a full arena may be
        // queued, and no end mark.
        EXPECT_EQ(Drain(producer, offset, false, &ended), c.want);
        EXPECT_FALSE(ended);
        EXPECT_EQ(offset, transfer.Offset());
        transfer.Cancel();
        EXPECT_EQ(producer.HeldBytes(), 0u);
        producer.Reset();
    }
}

TEST(ArenaProducer, EndOfStreamDeliversWholeTransfersHeldBack) {
    constexpr std::uint32_t B = 12;
    UsbArenaBufferProvider producer;
    // The arena has room for 48 bytes and the two transfers bring 24, so neither a full arena nor
    // a short transfer closes the slice before the cancel does.
    producer.SetSettings({B, 4 * B});
    FakeTransfer transfer(producer, 4, B);
    ASSERT_TRUE(transfer.Complete(B));
    ASSERT_TRUE(transfer.Complete(B));
    EXPECT_EQ(producer.Queued(), 0u);  // an arena not yet full waits for a short transfer
    transfer.Cancel();                 // the abort: the last buffer given back ends the stream
    std::uint64_t offset = 0;
    bool ended = false;
    EXPECT_EQ(Drain(producer, offset, true, &ended), (std::vector<Slice>{{0, 0, 2 * B, false}}));
    EXPECT_TRUE(ended);
    EXPECT_EQ(offset, 2u * B);
    EXPECT_EQ(producer.HeldBytes(), 0u);
    // One end mark per stream, whoever ends it.
    producer.EndStream();
    EXPECT_EQ(producer.Queued(), 0u);
}

TEST(ArenaProducer, HoldLimitEndsTheStreamWithoutLosingReceivedData) {
    constexpr std::uint32_t B = 12;
    UsbArenaBufferProvider producer;
    producer.SetSettings({B, 2 * B});
    // Room for six blocks, four of which are lent at the start. Nothing is read until the stream
    // fails, so the held bytes are not relieved and the loop below must come to a refusal.
    producer.SetHoldLimit(6 * B);
    LogCapture log;
    FakeTransfer transfer(producer, 4, B);
    int completed = 0;
    while (transfer.Complete(completed % 3 == 2 ? 5 : B))
        ++completed;
    ++completed;  // the completion whose resubmission was refused still delivered its data
    EXPECT_EQ(producer.StreamError(), std::make_error_code(std::errc::no_buffer_space));
    const auto lines = log.Matching(kError, "USB data provider reached its limit of 72 bytes held");
    ASSERT_EQ(lines.size(), 1u);
    // Delivered bytes count on reading, hence 0 at the moment of the refusal and the full total
    // after the drain.
    EXPECT_NE(lines[0].find("bytes received, 0 delivered"), std::string::npos) << lines[0];
    std::uint64_t offset = 0;
    bool ended = false;
    (void)Drain(producer, offset, true, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(offset, transfer.Offset());
    EXPECT_EQ(producer.ReceivedBytes(), transfer.Offset());
    EXPECT_EQ(producer.DeliveredBytes(), transfer.Offset());
    EXPECT_EQ(producer.HeldBytes(), 0u);
    // Late callbacks of an ended stream get no buffer and queue nothing.
    EXPECT_EQ(producer.AllocateBuffer(B).buffer, nullptr);
}

// Where a transfer's data lies follows from its buffer: a failed transfer's block is skipped and
// ends the slice before it; what completes behind it lands in its own block.
TEST(ArenaProducer, AFailedTransferIsSkippedAndTheDataBehindItStaysInItsOwnBlock) {
    constexpr std::uint32_t B = 12;
    struct Event {
        std::size_t buffer;  // by order of lending
        int received;        // -1: the transfer failed (given back without data)
    };
    struct Case {
        const char* name;
        std::uint64_t capacity;
        std::size_t lent;
        std::vector<Event> events;
        std::vector<Slice> want;
    };
    // In the second case block 0 is full and block 1 fails, which closes a 12-byte slice with
    // `last` false. Blocks 2 and 3 then form one of 12 + 3 = 15 bytes at offset 24. Completions
    // may be told out of order, but slices follow the order of the blocks.
    const Case cases[] = {
        {"the first transfer fails, the next two had completed",
         4 * B,
         3,
         {{0, -1}, {1, B}, {2, 5}},
         {{0, B, B + 5, true}}},
        {"a failure after a full transfer",
         4 * B,
         4,
         {{0, B}, {1, -1}, {2, B}, {3, 3}},
         {{0, 0, B, false}, {0, 2 * B, B + 3, true}}},
        {"a failure in an arena's last block",
         2 * B,
         4,
         {{0, B}, {1, -1}, {2, 4}},
         {{0, 0, B, false}, {1, 0, 4, true}}},
        {"a completion told before the failure in front of it waits for it",
         4 * B,
         3,
         {{1, B}, {0, -1}, {2, 5}},
         {{0, B, B + 5, true}}},
        {"two failures in a row",
         4 * B,
         4,
         {{0, B}, {1, -1}, {2, -1}, {3, 7}},
         {{0, 0, B, false}, {0, 3 * B, 7, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbArenaBufferProvider producer;
        producer.SetSettings({B, c.capacity});
        producer.BeginStream();
        // Driven by hand, since FakeTransfer completes strictly front first and resubmits each
        // time. Buffers are lent in block order, so lent[i] is the i-th block of the stream.
        std::vector<UsbBuffer> lent;
        for (std::size_t i = 0; i < c.lent; ++i)
            lent.push_back(producer.AllocateBuffer(B));
        producer.StartDone();
        std::vector<std::uint8_t> sent;
        for (const Event& e : c.events) {
            UsbBuffer buffer = lent[e.buffer];
            if (e.received >= 0) {
                // One value per buffer, 0xA0 for the first and 0xA1 for the second, so that data
                // ending up in another block's place shows in the comparison.
                const auto fill = static_cast<std::uint8_t>(0xA0 + e.buffer);
                std::memset(buffer.buffer, fill, static_cast<std::size_t>(e.received));
                buffer.actual = static_cast<std::uint32_t>(e.received);
                producer.BufferReady(buffer);
            }
            producer.DiscardBuffer(buffer);
        }
        // Only the bytes sent, in the order of the blocks.
        for (std::size_t i = 0; i < c.lent; ++i)
            for (const Event& e : c.events)
                if (e.buffer == i && e.received > 0)
                    sent.insert(sent.end(), static_cast<std::size_t>(e.received), static_cast<std::uint8_t>(0xA0 + i));
        // Every lent buffer has to come back, or the stream does not end and the read loop below
        // finds no end mark.
        for (std::size_t i = 0; i < c.lent; ++i) {
            if (std::none_of(c.events.begin(), c.events.end(), [i](const Event& e) { return e.buffer == i; }))
                producer.DiscardBuffer(lent[i]);  // the cancelled rest
        }
        std::map<const void*, int> arenas;
        std::vector<Slice> slices;
        std::vector<std::uint8_t> got;
        for (;;) {
            SliceItem item = producer.Read();
            if (!item) break;
            const auto* arena = item->slice.arena.get();
            const int index = arenas.emplace(arena, static_cast<int>(arenas.size())).first->second;
            const auto* data = reinterpret_cast<const std::uint8_t*>(item->slice.data);
            got.insert(got.end(), data, data + item->slice.length);
            slices.push_back({index, static_cast<std::uint64_t>(item->slice.data - arena->Data()), item->slice.length,
                              item->last});
        }
        EXPECT_EQ(slices, c.want);
        EXPECT_EQ(got, sent);
        EXPECT_EQ(producer.HeldBytes(), 0u);
    }
}

TEST(ArenaProducer, RefusalDuringTheStartIsThrown) {
    UsbArenaBufferProvider producer;
    producer.SetSettings({12, 24});
    // 30 bytes admit the two 12-byte blocks of one 24-byte arena; a third block exceeds the limit.
    // StartDone is left out on purpose, as the exception belongs to the start phase.
    producer.SetHoldLimit(30);
    producer.BeginStream();
    EXPECT_NE(producer.AllocateBuffer(12).buffer, nullptr);
    EXPECT_NE(producer.AllocateBuffer(12).buffer, nullptr);
    try {
        (void)producer.AllocateBuffer(12);
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_buffer_space));
    }
}

TEST(VectorProducer, ItemsAreTheReceivedBytesInOrder) {
    UsbVectorBufferProvider producer;
    FakeTransfer transfer(producer, 4, 64);
    // Each non-empty transfer becomes an item of its own, full or short, with no merging as in the
    // arenas.
    for (const std::uint32_t r : {64u, 10u, 0u, 64u, 1u})
        ASSERT_TRUE(transfer.Complete(r));
    std::vector<std::size_t> sizes;
    std::uint64_t offset = 0;
    while (producer.Queued() > 0) {
        auto item = producer.Read();
        ASSERT_TRUE(item);
        EXPECT_TRUE(IsPattern(item->data(), item->size(), offset));
        offset += item->size();
        sizes.push_back(item->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 10, 64, 1}));  // the empty transfer brings nothing
    transfer.Cancel();
    EXPECT_FALSE(producer.Read());  // the end of the stream
    EXPECT_EQ(producer.HeldBytes(), 0u);
}

// What an item takes off the held bytes when read is the memory it holds; a transfer that filled
// less than half of its buffer does not keep the whole buffer alive.
TEST(VectorProducer, AnItemHoldsTheMemoryItKeeps) {
    UsbVectorBufferProvider producer;
    FakeTransfer transfer(producer, 4, 64);
    for (const std::uint32_t r : {64u, 10u, 40u})
        ASSERT_TRUE(transfer.Complete(r));
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t before = producer.HeldBytes();
        auto item = producer.Read();
        ASSERT_TRUE(item);
        // The held bytes fall by the capacity, not the size: reading the 40-byte item releases 64.
        EXPECT_EQ(before - producer.HeldBytes(), item->capacity());
        capacities.push_back(item->capacity());
    }
    // 10 bytes are less than half of 64, so that item keeps only 10; 40 bytes are more than half
    // and keep the whole 64-byte buffer.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{64, 10, 64}));
    transfer.Cancel();
    EXPECT_FALSE(producer.Read());
    EXPECT_EQ(producer.HeldBytes(), 0u);
}

TEST(VectorProducer, UnknownBufferIsReportedAndIgnored) {
    UsbVectorBufferProvider producer;
    FakeTransfer transfer(producer, 1, 16);
    LogCapture log;
    // Memory the producer never lent. The report must leave the queue untouched, even though the
    // descriptor claims 16 received bytes.
    std::uint8_t foreign[16] = {};
    producer.BufferReady(UsbBuffer{foreign, 16, 16});
    EXPECT_TRUE(log.Has(kError, "BUG: Unknown buffer received from the device."));
    EXPECT_EQ(producer.Queued(), 0u);
}

TEST(VectorProducer, ClearDiscardsLeftoversWithAWarning) {
    UsbVectorBufferProvider producer;
    FakeTransfer transfer(producer, 2, 32);
    ASSERT_TRUE(transfer.Complete(32));
    ASSERT_TRUE(transfer.Complete(8));
    transfer.Cancel();
    // Capturing starts after the cancel, so the warning found can only come from Clear. Its 40
    // bytes are the 32 and 8 of the two unread items.
    LogCapture log;
    producer.Clear();
    EXPECT_TRUE(log.Has(kWarning, "Discarded 40 bytes of unclaimed data."));
    EXPECT_EQ(producer.Queued(), 0u);
    EXPECT_EQ(producer.HeldBytes(), 0u);
}

}  // namespace
