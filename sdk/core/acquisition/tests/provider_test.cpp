// The data providers against the emulated board behind the real libusb: what arrives, how streams
// end (stop, stall, unplug, the hold limit), restarts and failed starts and aborts.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <any>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/sdk/acquisition/usb_arena_provider.hpp"
#include "velk/sdk/acquisition/usb_vector_provider.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/testing/wait.hpp"

namespace {

namespace emu = velk::emu;
namespace dev = velk::usb::device;
using velk::log::kError;
using velk::log::kInfo;
using velk::log::kWarning;
using velk::sdk::acquisition::IArenaDataProvider;
using velk::sdk::acquisition::IDataProvider;
using velk::sdk::acquisition::UsbArenaProvider;
using velk::sdk::acquisition::UsbVectorProvider;
using velk::testing::LogCapture;
using velk::testing::ThreadCountReaches;
using velk::testing::WaitFor;
using velk::usb::error::TransferErrCode;

using Bytes = std::vector<std::uint8_t>;
using VectorItem = std::shared_ptr<std::vector<std::byte>>;
using SliceItem = std::unique_ptr<IArenaDataProvider::ReadoutSlice>;

constexpr std::uint32_t kSize = 4096;   // vector provider transfers
// 6144 is 12 times 512, so a full block ends without a short USB packet, while a chunk of 100
// bytes does end with one. The arena tests use this difference to choose where a slice closes.
constexpr std::uint32_t kBlock = 6144;  // arena blocks: whole packets and whole 512-byte USB packets

using velk::sdk::acquisition::Errc;
// Equality of std::error_code compares category and value, so the tests need the code in the
// transfer category rather than the bare enumerator.
std::error_code TransferError(TransferErrCode code) { return velk::usb::error::make_error_code(code); }

// `n` bytes of the pattern from stream offset `offset` on.
Bytes Pattern(std::size_t n, std::uint64_t offset) {
    // The content depends on the offset alone. Chunks generated at consecutive offsets therefore
    // join into the same bytes as one long chunk, and a whole stream can be compared however it
    // was cut.
    Bytes out(n);
    emu::PatternSource::Generate(out, offset);
    return out;
}

// Copies the bytes, so the result stays valid after the item is gone. The cast is needed because
// std::byte does not convert implicitly to std::uint8_t.
Bytes BytesOf(const std::byte* data, std::size_t n) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    return Bytes(p, p + n);
}
// Both item overloads dereference without a check. Reader stores an item only after testing that
// it is not null, so they can rely on that.
Bytes BytesOf(const VectorItem& item) { return BytesOf(item->data(), item->size()); }
Bytes BytesOf(const SliceItem& item) { return BytesOf(item->slice.data, item->slice.length); }

// The provider's one consumer: reads on its own thread until the end of the stream.
template <typename Provider, typename Item>
class Reader {
public:
    // The thread starts inside the initializer list and touches mutex_, items_ and ended_ at once.
    // That works because those members are declared, and so constructed, before thread_.
    explicit Reader(Provider& provider)
        : provider_(provider), thread_([this, &provider] {
              for (;;) {
                  Item item;
                  // The read happens outside the lock. It can block until data arrives, and
                  // holding the mutex here would block WaitItems and WaitEnd with it.
                  const std::error_code ec = provider.ReadData(item);
                  std::lock_guard lock(mutex_);
                  // An error and an empty item both end the stream, and the code itself is
                  // dropped. A test that needs the reason for the end gets it from the result
                  // argument of Stop.
                  if (ec || !item) {
                      ended_ = true;
                      return;
                  }
                  items_.push_back(std::move(item));
              }
          }) {}
    // A test that failed before the end of the stream ends it here, so that the thread can be joined.
    ~Reader() {
        // Declare a reader after its provider, so that it is destroyed and joined while provider_
        // still refers to a live object. When the end was already seen, Stop is not called and the
        // provider's state stays as the test left it.
        if (!WaitEnd()) (void)provider_.Stop(nullptr);
        thread_.join();
    }

    // Waits for at least n items, not exactly n, and returns false if WaitFor gives up. Tests call
    // it before Stop, so that the transfers they pushed have arrived before the rest is cancelled.
    bool WaitItems(std::size_t n) {
        return WaitFor([&] {
            std::lock_guard lock(mutex_);
            return items_.size() >= n;
        });
    }
    // Seeing ended_ under the mutex also orders the thread's earlier writes before the caller's
    // next steps, which is why Items and All can then read without locking.
    bool WaitEnd() {
        return WaitFor([&] {
            std::lock_guard lock(mutex_);
            return ended_;
        });
    }
    // Only after the end.
    std::vector<Item>& Items() { return items_; }
    // Joins the items in arrival order, so a comparison with the pushed bytes ignores where the
    // items were split. Like Items, it takes no lock and belongs after WaitEnd.
    Bytes All() {
        Bytes all;
        for (const Item& item : items_) {
            const Bytes b = BytesOf(item);
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }

private:
    Provider& provider_;
    std::mutex mutex_;
    std::vector<Item> items_;
    // Set once by the thread and never cleared, so each stream needs a new Reader.
    bool ended_ = false;
    // Keep this member last: the thread uses the fields above as soon as it is constructed.
    std::thread thread_;
};
using VectorReader = Reader<UsbVectorProvider, VectorItem>;
using ArenaReader = Reader<UsbArenaProvider, SliceItem>;

// Gives each test a plugged board whose endpoint 0x81 replies from a scripted queue, and an open
// device to build providers on. Providers are locals of the test body, so they are gone before
// TearDown releases the device and the context.
class ProviderTest : public emu::BusTest {
protected:
    void SetUp() override {
        emu::BusTest::SetUp();
        board_ = PlugBoard();
        source_ = std::make_shared<emu::QueueSource>();
        // The source is attached before the device is opened, so any transfer a provider submits
        // on 0x81 finds the queue behind it.
        board_->GetModel()->SetInSource(0x81, source_);
        context_ = velk::testing::MakeUsbContext();
        device_ = velk::testing::OpenFirstBoard(*context_);
    }
    void TearDown() override {
        // The device goes before the context it was opened from. The thread check comes after both
        // and shows that no ResultAwait thread outlives them.
        device_.reset();
        context_.reset();
        EXPECT_TRUE(ThreadCountReaches("ResultAwait", 0));
        emu::BusTest::TearDown();
    }
    // Capacity is counted in blocks: 2 gives arenas of 12288 bytes. The check is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<UsbArenaProvider> ArenaProvider(std::uint64_t capacity_blocks) {
        auto provider = std::make_unique<UsbArenaProvider>(*device_);
        EXPECT_EQ(provider->Configure(std::any(tpx3_pipeline::Arena::Settings{kBlock, capacity_blocks * kBlock})),
                  std::error_code());
        return provider;
    }
    // Pushes chunks of the pattern that continue the stream; returns what was pushed.
    Bytes PushPattern(const std::vector<std::size_t>& sizes) {
        // Each size becomes one chunk in the source, and 0 becomes an empty chunk. The offset
        // carries over between calls: after {4096, 300}, a later {700} starts at offset 4396, so
        // fresh data is not a repeat of the stale data.
        Bytes all;
        for (const std::size_t n : sizes) {
            Bytes chunk = Pattern(n, pushed_);
            pushed_ += n;
            // The copy has to come before the push, which moves the chunk away.
            all.insert(all.end(), chunk.begin(), chunk.end());
            source_->Push(std::move(chunk));
        }
        return all;
    }

    std::shared_ptr<emu::Device> board_;
    std::shared_ptr<emu::QueueSource> source_;
    std::unique_ptr<dev::UsbContext> context_;
    std::shared_ptr<dev::UsbDevice> device_;
    // Stream offset of the next chunk. GoogleTest builds a new fixture object for each test, so it
    // starts at 0 every time.
    std::uint64_t pushed_ = 0;
};

// --- the single-transaction provider ---------------------------------------------------------

TEST_F(ProviderTest, VectorItemsAreWhatTheDeviceSentInOrder) {
    UsbVectorProvider provider(*device_);
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    LogCapture log;
    VectorReader reader(provider);
    const Bytes sent = PushPattern({kSize, 100, kSize, 0, 2000, kSize, kSize});
    // Seven chunks are pushed but six items are awaited, since the empty one produces none.
    // Waiting for seven would time out.
    ASSERT_TRUE(reader.WaitItems(6));
    // Starts as an error, so the success checked below must have been written by Stop.
    std::error_code result = Errc(std::errc::io_error);
    EXPECT_EQ(provider.Stop(&result), std::error_code());
    EXPECT_EQ(result, std::error_code());
    ASSERT_TRUE(reader.WaitEnd());
    std::vector<std::size_t> sizes;
    for (const VectorItem& item : reader.Items())
        sizes.push_back(item->size());
    // A zero-length transfer brings no item.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{kSize, 100, kSize, 2000, kSize, kSize}));
    EXPECT_EQ(reader.All(), sent);
    // The sum is four times 4096 plus 100 plus 2000, or 18484 bytes; the empty transfer adds
    // nothing.
    EXPECT_TRUE(log.Has(kInfo, "Total received bytes of data: " + std::to_string(sent.size()) + "."));
    EXPECT_FALSE(provider.IsStarted());
}

TEST_F(ProviderTest, VectorStartStopAndConfigureRefusals) {
    UsbVectorProvider provider(*device_);
    LogCapture log;
    EXPECT_EQ(provider.Stop(nullptr), Errc(std::errc::operation_canceled));
    EXPECT_TRUE(log.Has(kWarning, "Already stopped, skipping USB transfer abort."));
    // std::any(32) holds an int, and std::any matches exact types, so it is refused although 32 is
    // accepted below as a std::uint16_t. The zero further down has the right type and fails on its
    // value.
    EXPECT_EQ(provider.Configure(std::any(32)), Errc(std::errc::invalid_argument));
    EXPECT_EQ(provider.Configure(std::any()), Errc(std::errc::invalid_argument));
    EXPECT_TRUE(log.Has(kError, "BUG: Invalid configuration parameter type."));
    EXPECT_EQ(provider.Configure(std::any(std::uint16_t{0})), Errc(std::errc::invalid_argument));
    EXPECT_EQ(provider.Start(0), Errc(std::errc::invalid_argument));
    EXPECT_FALSE(provider.IsStarted());

    EXPECT_EQ(provider.Configure(std::any(std::uint16_t{32})), std::error_code());
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    EXPECT_TRUE(provider.IsStarted());
    // The configured number shows up as the transfers waiting on the endpoint. Without Configure,
    // another test here sees four.
    EXPECT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 32; }));
    EXPECT_EQ(provider.Start(kSize), Errc(std::errc::device_or_resource_busy));
    EXPECT_TRUE(log.Has(kWarning, "Already started, skipping USB transfer creation."));
    EXPECT_EQ(provider.Stop(nullptr), std::error_code());
    EXPECT_EQ(provider.Stop(nullptr), Errc(std::errc::operation_canceled));
    VectorItem item;
    // The end of a stopped stream is reported as success with an empty item, so a consumer must
    // test the item as well as the code.
    EXPECT_EQ(provider.ReadData(item), std::error_code());
    EXPECT_FALSE(item);  // the end of the stream
}

TEST_F(ProviderTest, VectorRestartDeliversNoStaleData) {
    UsbVectorProvider provider(*device_);
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    (void)PushPattern({kSize, 300});
    // Both chunks must have left the source before the stop. One still queued there would be sent
    // to the second stream as if it were new.
    ASSERT_TRUE(WaitFor([&] { return source_->Pending() == 0; }));
    EXPECT_EQ(provider.Stop(nullptr), std::error_code());  // nothing read
    LogCapture log;
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    // 4096 plus 300 unread bytes make 4396. The line appears during Start, so the leftovers are
    // dropped there and not in Stop.
    EXPECT_TRUE(log.Has(kWarning, "Discarded 4396 bytes of unclaimed data."));
    VectorReader reader(provider);
    const Bytes fresh = PushPattern({700});
    ASSERT_TRUE(reader.WaitItems(1));
    EXPECT_EQ(provider.Stop(nullptr), std::error_code());
    ASSERT_TRUE(reader.WaitEnd());
    EXPECT_EQ(reader.All(), fresh);
}

TEST_F(ProviderTest, VectorStallEndsTheStreamForTheConsumer) {
    UsbVectorProvider provider(*device_);
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    std::error_code result;
    {
        // The inner scope joins this reader before the second one is created, because a provider
        // has one consumer at a time.
        VectorReader reader(provider);
        const Bytes sent = PushPattern({kSize, kSize, 10});
        source_->PushReply(emu::Reply::Stall());
        // The consumer learns of the end without anyone stopping the provider.
        ASSERT_TRUE(reader.WaitEnd());
        EXPECT_EQ(reader.All(), sent);
        // The end of the stream does not stop the provider. It counts as started until Stop is
        // called, and that call also hands out the stall as the result.
        EXPECT_TRUE(provider.IsStarted());
        EXPECT_EQ(provider.Stop(&result), std::error_code());
    }
    EXPECT_EQ(result, TransferError(TransferErrCode::Stall));
    // The next start clears the halt and streams again.
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    VectorReader reader(provider);
    const Bytes next = PushPattern({50});
    ASSERT_TRUE(reader.WaitItems(1));
    EXPECT_EQ(provider.Stop(&result), std::error_code());
    // The variable still held the stall from the first run, so this shows that a restarted stream
    // reports its own outcome.
    EXPECT_EQ(result, std::error_code());
    ASSERT_TRUE(reader.WaitEnd());
    EXPECT_EQ(reader.All(), next);
}

TEST_F(ProviderTest, VectorUnplugEndsTheStreamWithAnErrorAndJoinsEveryThread) {
    UsbVectorProvider provider(*device_);
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    VectorReader reader(provider);
    const Bytes sent = PushPattern({kSize, 20});
    // Both items are awaited before the unplug, so the comparison below does not depend on whether
    // pending data survives the removal.
    ASSERT_TRUE(reader.WaitItems(2));
    board_->Unplug();
    ASSERT_TRUE(reader.WaitEnd());
    EXPECT_EQ(reader.All(), sent);
    std::error_code result;
    EXPECT_EQ(provider.Stop(&result), std::error_code());
    EXPECT_EQ(result, TransferError(TransferErrCode::NoDevice));
    // Checked while the provider still exists: the threads have to end with Stop, not with the
    // destructor.
    EXPECT_TRUE(ThreadCountReaches("ResultAwait", 0));
    // A start on the vanished device fails and leaves the provider stopped.
    EXPECT_NE(provider.Start(kSize), std::error_code());
    EXPECT_FALSE(provider.IsStarted());
}

TEST_F(ProviderTest, VectorSlowHostEndsTheStreamAtTheHoldLimit) {
    UsbVectorProvider provider(*device_);
    // The limit is 16 times 4096, or 65536 bytes, the number the log line must contain. The 40
    // chunks total 39 times 4096 plus 1000, or 160744 bytes, so the stream must be cut.
    provider.SetHoldLimit(16 * kSize);
    EXPECT_EQ(provider.HoldLimit(), 16u * kSize);
    LogCapture log;
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    std::vector<std::size_t> sizes(40, kSize);
    sizes[7] = 1000;  // a short transfer gives back the rest of its buffer
    const Bytes sent = PushPattern(sizes);
    ASSERT_TRUE(WaitFor([&] { return log.CountAny("USB data provider reached its limit") > 0; }));
    // The reader may start only after the last transfer is gone. Reading earlier would release
    // held bytes and blur where the limit struck.
    ASSERT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 0; }));
    VectorReader reader(provider);  // the host catches up only now
    ASSERT_TRUE(reader.WaitEnd());
    const Bytes got = reader.All();
    EXPECT_EQ(got.size(), source_->BytesDelivered());
    // The limit covers transfers in flight as well as received data. With four buffers of 4096 in
    // flight, at least 12 times 4096, or 49152 bytes, should have been received.
    EXPECT_GE(got.size(), 16u * kSize - 4u * kSize);
    EXPECT_LT(got.size(), sent.size());
    // The received bytes are fewer than those sent, so they are compared with the beginning of the
    // sent stream.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));  // nothing lost, reordered or torn
    const auto lines = log.Matching(kError, "USB data provider reached its limit of 65536 bytes held: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" delivered, "), std::string::npos);
    std::error_code result;
    EXPECT_EQ(provider.Stop(&result), std::error_code());
    EXPECT_EQ(result, Errc(std::errc::no_buffer_space));
}

TEST_F(ProviderTest, VectorFailedStartLeavesTheProviderIdleAndTheEndpointFree) {
    UsbVectorProvider provider(*device_);
    LogCapture log;
    // Four transfers of 4096 bytes need 16384, so a limit of 4096 makes Start fail before a stream
    // exists.
    provider.SetHoldLimit(kSize);  // less than the four transfers in flight
    EXPECT_EQ(provider.Start(kSize), Errc(std::errc::no_buffer_space));
    EXPECT_FALSE(provider.IsStarted());
    EXPECT_TRUE(log.Has(kError, "Failed to start the USB transfer on endpoint 0x81"));
    provider.SetHoldLimit(velk::sdk::acquisition::DefaultHoldLimit());
    // Lets two submissions through and fails the third once, so Start fails with transfers already
    // submitted. The successful start further down shows that they do not keep the endpoint
    // occupied.
    board_->AddFault(emu::Fault::IoctlError(EIO).OnIoctl(USBDEVFS_SUBMITURB).Skip(2).Once());
    EXPECT_NE(provider.Start(kSize), std::error_code());
    EXPECT_FALSE(provider.IsStarted());
    EXPECT_EQ(provider.Stop(nullptr), Errc(std::errc::operation_canceled));

    ASSERT_EQ(provider.Start(kSize), std::error_code());
    VectorReader reader(provider);
    const Bytes sent = PushPattern({kSize, 5});
    ASSERT_TRUE(reader.WaitItems(2));
    EXPECT_EQ(provider.Stop(nullptr), std::error_code());
    ASSERT_TRUE(reader.WaitEnd());
    EXPECT_EQ(reader.All(), sent);
}

TEST_F(ProviderTest, VectorFailedAbortIsAwaitedWithABound) {
    UsbVectorProvider provider(*device_);
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    // All four transfers must be pending before the fault is set, so that the stop has something
    // it cannot cancel.
    ASSERT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 4; }));
    board_->AddFault(emu::Fault::IoctlError(EIO).OnIoctl(USBDEVFS_DISCARDURB).Always());
    LogCapture log;
    std::error_code result;
    // The transfers cannot be cancelled: the stop gives up after its bound instead of hanging.
    EXPECT_EQ(provider.Stop(&result), Errc(std::errc::timed_out));
    EXPECT_EQ(result, Errc(std::errc::timed_out));
    EXPECT_TRUE(log.Has(kError, "Failed to abort USB transfer - "));
    // The provider counts as stopped even though Stop timed out, and ReadData reports the end of
    // the stream instead of blocking.
    EXPECT_FALSE(provider.IsStarted());
    VectorItem item;
    EXPECT_EQ(provider.ReadData(item), std::error_code());
    EXPECT_FALSE(item);
    board_->ClearFaults();
    // Data completes the transfers left in flight; it belongs to the stopped stream.
    (void)PushPattern({kSize, kSize, kSize, kSize});
    // The four chunks pushed above match the four transfers left in flight, one each. The new
    // stream must therefore bring none of those 16384 bytes, just the 123 pushed next.
    ASSERT_EQ(provider.Start(kSize), std::error_code());
    VectorReader reader(provider);
    const Bytes fresh = PushPattern({123});
    ASSERT_TRUE(reader.WaitItems(1));
    EXPECT_EQ(provider.Stop(nullptr), std::error_code());
    ASSERT_TRUE(reader.WaitEnd());
    EXPECT_EQ(reader.All(), fresh);
}

TEST_F(ProviderTest, ProvidersRefuseADeviceThatIsNotOpen) {
    // Enumeration yields devices without opening them, separate from the fixture's device_, which
    // is open.
    std::vector<dev::UsbDevice> closed = velk::testing::EnumerateBoards(*context_);
    ASSERT_FALSE(closed.empty());
    UsbVectorProvider vector(closed.front());
    UsbArenaProvider arena(closed.front());
    // Configured first because an unconfigured arena provider refuses Start with invalid_argument,
    // which would hide the error tested here.
    ASSERT_EQ(arena.Configure(std::any(tpx3_pipeline::Arena::Settings{kBlock, kBlock})), std::error_code());
    LogCapture log;
    EXPECT_EQ(vector.Start(kSize), Errc(std::errc::no_such_device));
    EXPECT_TRUE(log.Has(kError, "BUG: The USB device is not open."));
    EXPECT_EQ(arena.Start(0), Errc(std::errc::no_such_device));
    EXPECT_TRUE(log.Has(kError, "BUG: The USB device is present, but not open."));
    EXPECT_FALSE(vector.IsStarted());
    EXPECT_FALSE(arena.IsStarted());
}

// --- what an earlier readout left on the device ---------------------------------------------

TEST_F(ProviderTest, DiscardStaleDataReadsTheEndpointUntilItIsSilent) {
    UsbVectorProvider vector(*device_);
    auto arena = ArenaProvider(2);
    struct Case {
        // Holds the provider by its common interface, so one loop body covers both kinds. The
        // cases share the fixture's source, so each must leave it empty for the next.
        const char* name;
        IDataProvider& provider;
        bool stall_first;
    };
    const Case cases[] = {{"single-transaction", vector, false},
                          {"aggregated", *arena, false},
                          {"behind a halt the earlier readout left", *arena, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pushed ahead of the data, so the bytes can be reached only if the discard gets past the
        // halt.
        if (c.stall_first) source_->PushReply(emu::Reply::Stall());
        // 6144 + 18432 + 100 + 0 + 5000 makes 29676 bytes. The short and empty chunks in the
        // middle check that neither is mistaken for the endpoint being silent.
        const Bytes stale = PushPattern({kBlock, 3 * kBlock, 100, 0, 5000});
        LogCapture log;
        std::uint64_t discarded = 1;
        EXPECT_EQ(c.provider.DiscardStaleData(discarded), std::error_code());
        EXPECT_EQ(discarded, stale.size());
        EXPECT_TRUE(log.Has(kWarning, "Discarded " + std::to_string(stale.size()) +
                                          " bytes that an earlier readout left on endpoint 0x81."));
        EXPECT_EQ(source_->Pending(), 0u);
        // Nothing left: nothing discarded, no line.
        LogCapture quiet;
        EXPECT_EQ(c.provider.DiscardStaleData(discarded), std::error_code());
        // The variable still holds the count of the first call, so a zero here means that the call
        // writes its result even when nothing was found.
        EXPECT_EQ(discarded, 0u);
        EXPECT_EQ(quiet.CountAny("Discarded"), 0u);
    }

    // Only while stopped; the stream that follows has only what came after.
    ASSERT_EQ(arena->Start(0), std::error_code());
    std::uint64_t discarded = 0;
    EXPECT_EQ(arena->DiscardStaleData(discarded), Errc(std::errc::device_or_resource_busy));
    ArenaReader reader(*arena);
    const Bytes fresh = PushPattern({kBlock, 10});
    // 6144 plus 10 bytes end in a short transfer before the two-block arena is full, so they
    // arrive as one slice.
    ASSERT_TRUE(reader.WaitItems(1));
    EXPECT_EQ(arena->Stop(nullptr), std::error_code());
    ASSERT_TRUE(reader.WaitEnd());
    EXPECT_EQ(reader.All(), fresh);
}

TEST_F(ProviderTest, DiscardStaleDataGivesUpOnADeviceThatKeepsSending) {
    // Replaces the queue with a source that keeps supplying the pattern, so the endpoint does not
    // fall silent and the time bound has to end the discard. The test takes about that long, 5000
    // ms.
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>());
    UsbVectorProvider provider(*device_);
    LogCapture log;
    std::uint64_t discarded = 0;
    EXPECT_EQ(provider.DiscardStaleData(discarded), Errc(std::errc::device_or_resource_busy));
    // The count is filled in on failure too.
    EXPECT_GT(discarded, 0u);
    EXPECT_TRUE(log.Has(kError, "The device kept sending on endpoint 0x81 for 5000 ms before the start"));
    EXPECT_FALSE(provider.IsStarted());
}

// --- the aggregated-transactions provider ----------------------------------------------------

TEST_F(ProviderTest, ArenaSlicesEndAtShortTransfersAndArenaEnds) {
    auto provider = ArenaProvider(2);
    ASSERT_EQ(provider->Start(0), std::error_code());
    ArenaReader reader(*provider);
    // A full arena; a full and a short transfer; a full arena and a zero-length transfer at its end.
    const Bytes sent = PushPattern({kBlock, kBlock, kBlock, 100, kBlock, kBlock, 0});
    // Seven transfers make four slices: 12288 bytes from a full arena, 6244 closed by the short
    // transfer, 12288 again, and an empty slice for the zero-length transfer.
    ASSERT_TRUE(reader.WaitItems(4));
    std::error_code result;
    EXPECT_EQ(provider->Stop(&result), std::error_code());
    EXPECT_EQ(result, std::error_code());
    ASSERT_TRUE(reader.WaitEnd());
    struct Want {
        std::size_t length;
        bool last;
        bool new_arena;
    };
    // A full arena does not set last; a short or empty transfer does. The final entry has no bytes
    // but is still delivered, because it carries the end mark for data that exactly filled the
    // arena before it.
    const Want want[] = {
        {2 * kBlock, false, true}, {kBlock + 100, true, true}, {2 * kBlock, false, true}, {0, true, true}};
    // An ASSERT, since the loop below indexes the items by the length of want.
    ASSERT_EQ(reader.Items().size(), std::size(want));
    const tpx3_pipeline::Arena* previous = nullptr;
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const SliceItem& item = reader.Items()[i];
        EXPECT_EQ(item->slice.length, want[i].length);
        EXPECT_EQ(item->last, want[i].last);
        EXPECT_EQ(item->slice.arena.get() != previous, want[i].new_arena);
        // Each slice begins at the start of its arena, so the space left behind the 6244-byte
        // slice is not used for the next one.
        EXPECT_EQ(item->slice.data, item->slice.arena->Data());
        previous = item->slice.arena.get();
    }
    EXPECT_EQ(reader.All(), sent);
}

TEST_F(ProviderTest, ArenaStopDeliversWholeTransfersHeldBack) {
    auto provider = ArenaProvider(4);
    ASSERT_EQ(provider->Start(0), std::error_code());
    ArenaReader reader(*provider);
    const Bytes sent = PushPattern({kBlock, kBlock});
    // Two full blocks neither fill the four-block arena nor end in a short transfer, so no slice
    // is due yet. Waiting for the source to empty makes sure that Stop finds them received.
    ASSERT_TRUE(WaitFor([&] { return source_->Pending() == 0; }));
    EXPECT_EQ(provider->Stop(nullptr), std::error_code());
    ASSERT_TRUE(reader.WaitEnd());
    ASSERT_EQ(reader.Items().size(), 1u);
    // The stop, not a short transfer, closed this slice, so it must not claim to be the last.
    EXPECT_FALSE(reader.Items()[0]->last);
    EXPECT_EQ(reader.All(), sent);
}

TEST_F(ProviderTest, ArenaStallEndsTheStreamAfterWhatWasReceived) {
    auto provider = ArenaProvider(4);
    ASSERT_EQ(provider->Start(0), std::error_code());
    ArenaReader reader(*provider);
    const Bytes sent = PushPattern({kBlock, kBlock});
    source_->PushReply(emu::Reply::Stall());
    // The two blocks would normally wait for more data. The stall has to release them and then end
    // the stream, with no call to Stop.
    ASSERT_TRUE(reader.WaitEnd());
    EXPECT_EQ(reader.All(), sent);
    std::error_code result;
    EXPECT_EQ(provider->Stop(&result), std::error_code());
    EXPECT_EQ(result, TransferError(TransferErrCode::Stall));
}

TEST_F(ProviderTest, ArenaFailedTransferBringsNoBytesTheDeviceNeverSent) {
    auto provider = ArenaProvider(4);
    // Queued before the start, so that the transfers behind the failed one have their data
    // before the failure's cancellation reaches them.
    const Bytes first = PushPattern({kBlock});
    source_->PushReply(emu::Reply::Error(-EPROTO));
    const Bytes rest = PushPattern({kBlock, 100});
    ASSERT_EQ(provider->Start(0), std::error_code());
    ArenaReader reader(*provider);
    ASSERT_TRUE(reader.WaitEnd());
    std::error_code result;
    EXPECT_EQ(provider->Stop(&result), std::error_code());
    // Checks only that some error is reported, not which one.
    EXPECT_NE(result, std::error_code());
    // What the device sent, in order, and nothing of the failed transfer's block.
    const std::uint64_t delivered = source_->BytesDelivered();
    // Guards the unsigned subtraction below, which would wrap if less than the first block had
    // been delivered.
    ASSERT_GE(delivered, first.size());
    Bytes want = first;
    // How much arrives after the failure depends on timing, so the expectation follows the
    // source's own count. If all was sent, delivered is 12388 and 6244 bytes of rest are expected;
    // if only the first block was, none are.
    want.insert(want.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(delivered - first.size()));
    EXPECT_EQ(reader.All(), want);
    for (const SliceItem& item : reader.Items()) {
        const auto offset = static_cast<std::size_t>(item->slice.data - item->slice.arena->Data());
        // The failed transfer was the second, so its block covers bytes 6144 to 12288 of the
        // arena. A slice at 0 with 6144 bytes ends just before it and passes; one at 0 with 12288
        // bytes overlaps it and fails.
        EXPECT_FALSE(offset < 2 * kBlock && offset + item->slice.length > kBlock)
            << "a slice over the failed transfer's block: offset " << offset << ", " << item->slice.length << " bytes";
    }
}

TEST_F(ProviderTest, ArenaRestartDeliversNoStaleData) {
    auto provider = ArenaProvider(4);
    ASSERT_EQ(provider->Start(0), std::error_code());
    (void)PushPattern({kBlock, 50});
    ASSERT_TRUE(WaitFor([&] { return source_->Pending() == 0; }));
    EXPECT_EQ(provider->Stop(nullptr), std::error_code());  // nothing read, no Reset
    LogCapture log;
    ASSERT_EQ(provider->Start(0), std::error_code());
    // 6144 plus 50 bytes left unread by the first run.
    EXPECT_TRUE(log.Has(kWarning, "Discarded 6194 bytes of unclaimed data."));
    ArenaReader reader(*provider);
    const Bytes fresh = PushPattern({kBlock, 100});
    ASSERT_TRUE(reader.WaitItems(1));
    EXPECT_EQ(provider->Stop(nullptr), std::error_code());
    ASSERT_TRUE(reader.WaitEnd());
    ASSERT_EQ(reader.Items().size(), 1u);
    EXPECT_TRUE(reader.Items()[0]->last);
    EXPECT_EQ(reader.All(), fresh);
}

TEST_F(ProviderTest, ArenaConfigureRefusesWhatCannotMakeArenas) {
    UsbArenaProvider provider(*device_);
    LogCapture log;
    EXPECT_EQ(provider.Start(0), Errc(std::errc::invalid_argument));  // not configured
    EXPECT_EQ(provider.Configure(std::any(7)), Errc(std::errc::invalid_argument));
    EXPECT_TRUE(log.Has(kError, "BUG: Invalid configuration parameter type."));
    // In order: a zero block; blocks of 10 and 9, refused although the capacity is twice the
    // block; 30, which is not a multiple of 12; a zero capacity; and a size whose low 32 bits are
    // all zero, so that narrowing it would give 0.
    const tpx3_pipeline::Arena::Settings bad[] = {
        {0, 12}, {10, 20}, {9, 18}, {12, 30}, {12, 0}, {std::uint64_t{6} << 32, std::uint64_t{6} << 32},
    };
    for (const auto& settings : bad) {
        SCOPED_TRACE(settings.block_size);
        EXPECT_EQ(provider.Configure(std::any(settings)), Errc(std::errc::invalid_argument));
    }
    EXPECT_EQ(log.CountAny("Invalid receive arena settings"), std::size(bad));
    // A refused Configure leaves the provider unconfigured, so Start still fails as it did at the
    // top.
    EXPECT_EQ(provider.Start(0), Errc(std::errc::invalid_argument));
    EXPECT_FALSE(provider.IsStarted());
}

TEST_F(ProviderTest, ArenaSlowHostEndsTheStreamAtTheHoldLimit) {
    auto pattern = std::make_shared<emu::PatternSource>();
    board_->GetModel()->SetInSource(0x81, pattern);
    auto provider = ArenaProvider(2);
    // 40 blocks are 245760 bytes. The source does not run dry, so with no reader the limit is what
    // ends the stream.
    provider->SetHoldLimit(40 * kBlock);
    LogCapture log;
    ASSERT_EQ(provider->Start(0), std::error_code());
    ASSERT_TRUE(WaitFor([&] { return log.CountAny("USB data provider reached its limit") > 0; }));
    ASSERT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 0; }));
    ArenaReader reader(*provider);
    ASSERT_TRUE(reader.WaitEnd());
    const Bytes got = reader.All();
    EXPECT_EQ(got.size(), pattern->BytesDelivered());
    // The lower bound is 24 blocks, or 147456 bytes, since buffers that have not yet received data
    // also count towards the limit.
    EXPECT_GE(got.size(), 24u * kBlock);
    EXPECT_TRUE(emu::PatternSource::Verify(got, 0));
    for (const SliceItem& item : reader.Items())
        EXPECT_EQ(item->slice.length % kBlock, 0u);
    std::error_code result;
    EXPECT_EQ(provider->Stop(&result), std::error_code());
    EXPECT_EQ(result, Errc(std::errc::no_buffer_space));
}

TEST_F(ProviderTest, ArenaResetWhileStartedIsRefused) {
    auto provider = ArenaProvider(2);
    ASSERT_EQ(provider->Start(0), std::error_code());
    ArenaReader reader(*provider);
    const Bytes sent = PushPattern({30});
    // 30 bytes are a short transfer, so the slice comes at once without the arena filling.
    ASSERT_TRUE(reader.WaitItems(1));
    LogCapture log;
    provider->Reset();
    EXPECT_TRUE(log.Has(kWarning, "BUG: Attempted to reset running provider."));
    // Reset returns nothing, so its refusal shows in the log and in the provider still being busy
    // here.
    EXPECT_EQ(provider->Start(0), Errc(std::errc::device_or_resource_busy));
    EXPECT_EQ(provider->Stop(nullptr), std::error_code());
    EXPECT_EQ(provider->Stop(nullptr), Errc(std::errc::operation_canceled));
    ASSERT_TRUE(reader.WaitEnd());
    EXPECT_EQ(reader.All(), sent);
}

}  // namespace
