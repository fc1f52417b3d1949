/*
 * Runs a frame readout on a consumer thread that takes byte buffers from a provider, converts
 * their 6-byte packets and hands each result to the data callback. StartReadout prepares all
 * state, starts the thread and then releases it through stop_. A buffer shorter than the transfer
 * size marks a frame's end, which stops the readout unless it is endless. Stopping only signals;
 * Collect must follow to join the thread and return the first error kept. The flags ended_ and
 * ending_ and the error are shared under mutex_, while abort_, stop_ and timed_out_ are atomics.
 */
#include "velk/sdk/acquisition/tpx3_frame_acquisition.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "data_callback.hpp"
#include "velk/log.hpp"
#include "velk/thread/thread.hpp"

namespace velk::sdk::acquisition::detail {

namespace {

constexpr std::size_t kPacketSize = 6;
constexpr const char* kT0Sync = "TPX_T0_SYNC";

DeviceModule::ItemSets Items(Commands& commands) {
    DeviceModule::ItemSets items;
    items.commands.emplace(std::ref(commands), std::vector<std::string>{kT0Sync});
    return items;
}

// The record points into the packets, which must outlive it; its length is count, not the size of
// the vector.
void SetRecord(ToaTotData& record, const tpx3_pipeline::raw_pkt_converter::seq_toa_tot::Packets& packets) {
    record = ToaTotData{packets.records.data(), packets.count, 0, nullptr, 0};
}
void SetRecord(ItotEvCountData& record, const tpx3_pipeline::raw_pkt_converter::seq_itot_event::Packets& packets) {
    record = ItotEvCountData{packets.records.data(), packets.count};
}

}  // namespace

template <typename Traits>
Tpx3FrameAcquisition<Traits>::Tpx3FrameAcquisition(Commands& commands, IVectorDataProvider& provider)
    : IAcquisition(Items(commands), false), provider_(provider), commands_(commands) {}

template <typename Traits>
Tpx3FrameAcquisition<Traits>::~Tpx3FrameAcquisition() {
    // The consumer uses this object's members, so it is joined before they are destroyed.
    if (!stop_.load()) {
        (void)AbortReadout(AbortType::Immediate);
        (void)Collect();
    }
    raw_.reset();
    on_data_ = nullptr;
}

template <typename Traits>
const char* Tpx3FrameAcquisition<Traits>::Name() const {
    return Traits::kName;
}

template <typename Traits>
std::error_code Tpx3FrameAcquisition<Traits>::StartReadout(const ITimepixChip::ChipInfo&, Flags flags,
                                                           const ReadoutParams&, DataCallback on_data) {
    if (!on_data) {
        VELK_LOG_ERROR("%s: no data callback given.", Name());
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (!stop_.load()) {
        VELK_LOG_ERROR("%s: a readout is already running.", Name());
        return std::make_error_code(std::errc::operation_in_progress);
    }
    flags_ = flags;
    // What the device still holds of an earlier readout is no frame of this one.
    std::uint64_t stale = 0;
    if (const std::error_code ec = provider_.DiscardStaleData(stale)) {
        VELK_LOG_ERROR("%s - %s: %s.", "Cannot start provider, aborting acquisition", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    if (const std::error_code ec = provider_.Start(kFrameTransferSize)) {
        VELK_LOG_ERROR("%s - %s: %s.", "Cannot start provider, aborting acquisition", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    on_data_ = std::move(on_data);
    counts_.Reset();
    // Discarded bytes are entered as both received and dropped, so they do not show up as a gap
    // between the totals.
    counts_.Received(stale);
    counts_.DroppedBytes(stale);
    carry_size_ = 0;
    record_ = Record{};
    raw_spans_.assign(1, std::span<std::byte>());
    {
        std::lock_guard lock(mutex_);
        ended_ = false;
        ending_ = false;
        error_ = {};
    }
    // Cleared before the thread exists, because its loop would otherwise end on the abort of an
    // earlier readout.
    abort_.store(false);
    timed_out_.store(false);
    try {
        consumer_ = std::jthread([this] { ConsumerFcn(); });
    } catch (const std::system_error& e) {
        VELK_LOG_ERROR("%s: cannot start the consumer thread: %s.", Name(), e.what());
        (void)provider_.Stop(nullptr);
        // stop_ is still true here, so the module counts as stopped and a new start is possible.
        on_data_ = nullptr;
        return e.code();
    }
    // Must come before the sync command: AbortReadout does nothing while stop_ is true, and
    // Collect would then join a thread still waiting for this change.
    stop_.store(false);
    stop_.notify_all();
    VELK_LOG_INFO("Starting %s acq module", Name());

    if (const std::error_code ec = commands_.Invoke(kT0Sync)) {
        VELK_LOG_ERROR("Failed to invoke TPX_T0_SYNC");
        // A failed start leaves the module stopped and the endpoint free.
        (void)AbortReadout(AbortType::Immediate);
        (void)Collect();
        return ec;
    }
    return {};
}

template <typename Traits>
void Tpx3FrameAcquisition<Traits>::KeepError(std::error_code ec) {
    // The first error wins. Callers hold mutex_.
    if (ec && !error_) error_ = ec;
}

template <typename Traits>
void Tpx3FrameAcquisition<Traits>::Stop() {
    // Set before the provider stops, so that the consumer takes the missing buffer that follows as
    // a wanted end and not as a failed transfer.
    abort_.store(true);
    EndStream();
}

template <typename Traits>
void Tpx3FrameAcquisition<Traits>::EndStream() {
    std::lock_guard lock(mutex_);
    // Lets a waiting AwaitReadoutEnd go on to Collect, where it joins the consumer.
    ending_ = true;
    ended_cv_.notify_all();
    // The consumer and another thread may both end the stream; the lock is held throughout, so the
    // second finds the provider stopped and leaves.
    if (!provider_.IsStarted()) return;
    std::error_code result;
    if (const std::error_code ec = provider_.Stop(&result)) {
        VELK_LOG_ERROR("Failed to stop acquisition data provider - %s: %s.", ec.category().name(),
                       ec.message().c_str());
        KeepError(ec);
    }
    if (result) {
        VELK_LOG_ERROR("%s: the data transfer ended with an error - %s: %s.", Name(), result.category().name(),
                       result.message().c_str());
        KeepError(result);
    }
}

template <typename Traits>
std::error_code Tpx3FrameAcquisition<Traits>::AbortReadout(AbortType) {
    // Both abort types act alike. Nothing is joined here, and IsRunning stays true until Collect
    // has run.
    if (stop_.load()) return {};
    VELK_LOG_INFO("Abort readout, stopping consumer and pipeline");
    Stop();
    return {};
}

template <typename Traits>
std::error_code Tpx3FrameAcquisition<Traits>::Collect() {
    if (consumer_.joinable()) consumer_.join();
    on_data_ = nullptr;
    abort_.store(false);
    // Set only after the join, so StartReadout refuses a new readout while the old consumer is
    // alive.
    stop_.store(true);
    std::lock_guard lock(mutex_);
    return error_;
}

template <typename Traits>
std::error_code Tpx3FrameAcquisition<Traits>::AwaitReadoutEnd(std::chrono::duration<double> timeout) {
    // Collect would make the consumer join itself.
    if (consumer_.joinable() && consumer_.get_id() == std::this_thread::get_id()) {
        VELK_LOG_ERROR("%s: the readout's end cannot be awaited from its own data callback.", Name());
        return std::make_error_code(std::errc::resource_deadlock_would_occur);
    }
    if (stop_.load()) return {};
    bool timed_out = false;
    {
        std::unique_lock lock(mutex_);
        const auto done = [this] { return ended_ || ending_; };
        // Nanoseconds in 64 bits reach about 9.2e9 seconds, so 1e10 would overflow the cast; such
        // long, infinite or NaN timeouts wait without a bound. A negative one becomes 0 and just
        // tests the condition.
        if (std::isfinite(timeout.count()) && timeout.count() < 1e9) {
            const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(std::max(0.0, timeout.count())));
            timed_out = !ended_cv_.wait_for(lock, bound, done);
        } else {
            ended_cv_.wait(lock, done);
        }
    }
    if (timed_out) {
        VELK_LOG_ERROR("%s timed-out after %g seconds.", Name(), timeout.count());
        // The stream ends here; the consumer still hands over what the host has received.
        timed_out_.store(true);
        // Called instead of Stop so that abort_ stays false and the consumer keeps reading until
        // no buffer comes. timed_out_ is set beforehand to keep that end from being reported as an
        // I/O error.
        EndStream();
    }
    const std::error_code ec = Collect();
    counts_.Log(Name());
    // The timeout takes precedence over an error kept during the readout.
    if (timed_out) return std::make_error_code(std::errc::timed_out);
    return ec;
}

template <typename Traits>
std::error_code Tpx3FrameAcquisition<Traits>::SetPixelDepth(PixelDepth depth) {
    if (depth == PixelDepth::Bit48Depth) return {};
    VELK_LOG_ERROR("Failed to set pixel depth");
    return std::make_error_code(std::errc::invalid_argument);
}

template <typename Traits>
AcquisitionDataView Tpx3FrameAcquisition<Traits>::Data() {
    return AcquisitionDataView(static_cast<const Record*>(&record_));
}

template <typename Traits>
const std::vector<std::span<std::byte>>& Tpx3FrameAcquisition<Traits>::RawData() {
    return raw_spans_;
}

template <typename Traits>
std::error_code Tpx3FrameAcquisition<Traits>::ExpectFrames(int count) {
    // With -1 the consumer reads on past a frame's end; with another count it stops at the first.
    endless_.store(count == -1);
    return {};
}

template <typename Traits>
bool Tpx3FrameAcquisition<Traits>::IsRunning() const {
    return !stop_.load();
}

template <typename Traits>
std::set<ITimepixChip::OpMode> Tpx3FrameAcquisition<Traits>::SupportedModes() const {
    return {Traits::kMode};
}

// Packets may straddle buffers, so up to five bytes wait in carry_ for the next call. For buffers
// of 16 and 8 bytes, the first call converts 12 and carries 4; the second completes that packet
// with 2 bytes and converts the other 6.
template <typename Traits>
typename Traits::Packets Tpx3FrameAcquisition<Traits>::Convert(const std::vector<std::byte>& buffer, bool frame_end) {
    const std::byte* first = buffer.data();
    std::size_t size = buffer.size();
    Packets joined;
    if (carry_size_ > 0) {
        // The buffer may be too short to complete the packet: with 4 bytes carried and 1 received,
        // 5 stay carried and nothing is joined.
        const std::size_t need = std::min(kPacketSize - carry_size_, size);
        if (need > 0) std::memcpy(carry_.data() + carry_size_, first, need);
        carry_size_ += need;
        first += need;
        size -= need;
        if (carry_size_ == kPacketSize) {
            joined = converter_.ProcessTpx3Packets(carry_.data(), carry_.data() + kPacketSize);
            carry_size_ = 0;
        }
    }
    const std::size_t whole = size - size % kPacketSize;
    Packets packets = converter_.ProcessTpx3Packets(first, first + whole);
    const std::size_t tail = size - whole;
    if (tail > 0) {
        // carry_size_ is 0 at this point, since bytes can be left over only if an earlier partial
        // packet was completed above.
        std::memcpy(carry_.data() + carry_size_, first + whole, tail);
        carry_size_ += tail;
    }
    if (joined.count > 0) {
        // The joined packet began in the previous buffer, so it goes in front to keep the order of
        // arrival.
        packets.records.insert(packets.records.begin(), joined.records.begin(),
                               joined.records.begin() + static_cast<std::ptrdiff_t>(joined.count));
        packets.count += joined.count;
    }
    dropped_tail_ = 0;
    if (frame_end) {
        // Tells the consumer how many bytes of this call ended up in no record. A packet never
        // continues across a frame's end.
        dropped_tail_ = carry_size_;
        if (carry_size_ > 0)
            VELK_LOG_ERROR("%s: the frame ends inside a packet; its last %zu bytes are dropped.", Name(), carry_size_);
        carry_size_ = 0;
    }
    return packets;
}

template <typename Traits>
void Tpx3FrameAcquisition<Traits>::ConsumerFcn() {
    (void)velk::thread::SetThreadName("Tpx3Consumer");
    // Blocks until StartReadout sets stop_ to false, so no data is read before the setup is
    // complete.
    stop_.wait(true);
    while (!abort_.load()) {
        std::shared_ptr<std::vector<std::byte>> buffer;
        (void)provider_.ReadData(buffer);
        if (!buffer) {
            // The stream ended without a stop: the transfer failed (its error is kept by Stop).
            if (!abort_.load() && !timed_out_.load()) {
                // Runs before the lock because EndStream takes mutex_ itself, and before KeepError
                // so that the transfer's own error wins over the general one.
                Stop();
                std::lock_guard lock(mutex_);
                KeepError(std::make_error_code(std::errc::io_error));
            }
            break;
        }
        counts_.Received(buffer->size());
        // An empty buffer also ends the frame.
        const bool frame_end = buffer->size() < kFrameTransferSize;
        // Stops the stream early, but this last buffer is still converted and delivered; abort_
        // takes effect at the next loop test.
        if (frame_end && !endless_.load()) Stop();
        if (HasFlag(flags_, Flags::Raw)) {
            // Shares ownership of the buffer, because the raw span points into it.
            raw_ = buffer;
            raw_spans_.assign(1, std::span<std::byte>(raw_->data(), raw_->size()));
        }
        Packets packets;
        bool converted = false;
        try {
            packets = Convert(*buffer, frame_end);
            converted = true;
        } catch (const std::exception& e) {
            VELK_LOG_ERROR("%s: cannot convert the data (%s); the readout ends.", Name(), e.what());
            counts_.DroppedBytes(buffer->size());
            // A failed conversion may leave a partial packet that no longer fits the stream.
            carry_size_ = 0;
            Stop();
            std::lock_guard lock(mutex_);
            KeepError(std::make_error_code(std::errc::bad_message));
        }
        if (converted) {
            // record_ points into the local packets, so it must be cleared before this pass of the
            // loop ends.
            SetRecord(record_, packets);
            counts_.Made(packets.count);
            const bool delivered = CallDataCallback(*this, on_data_);
            if (!delivered) Stop();
            if (delivered) {
                counts_.Delivered(packets.count);
                // Counts the whole buffer, including tail bytes still in carry_; if their packet
                // is never completed, Withdrawn reports them later.
                counts_.DeliveredBytes(buffer->size());
                // The head of a packet cut off by the frame's end was part of no record.
                counts_.Withdrawn(dropped_tail_);
            } else {
                counts_.Dropped(packets.count);
                counts_.DroppedBytes(buffer->size());
                carry_size_ = 0;  // counted with its buffer
            }
        }
        // What the callback saw is released: the record and the raw span are cleared with it.
        record_ = Record{};
        raw_spans_.assign(1, std::span<std::byte>());
        raw_.reset();
    }
    // The head of a packet whose rest never came.
    counts_.Withdrawn(carry_size_);
    carry_size_ = 0;
    VELK_LOG_INFO("Consumer terminated.");
    {
        // Changing the flag under the lock keeps a waiter from missing the notification between
        // its test and its sleep.
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ended_cv_.notify_all();
}

// The member definitions are in this source file, so each traits type in use needs its
// instantiation here.
template class Tpx3FrameAcquisition<FbToaTotTraits>;
template class Tpx3FrameAcquisition<FbItotEvCntTraits>;

}  // namespace velk::sdk::acquisition::detail
