/*
 * Runs a Timepix 2 readout: StartReadout starts the data provider and a consumer thread, which
 * gathers the received buffers into frames, descrambles them if asked, and passes them to the data
 * callback one frame at a time. A pixel depth and an expected frame count must be set before the
 * start. The consumer stops the provider itself after the last expected frame, while an abort or a
 * time-out stops it from another thread. AwaitReadoutEnd then joins the consumer and returns the
 * result. Errors of the stream or its stop are kept in result_, and lost frames in data_error_,
 * both under result_mutex_.
 */
#include "velk/sdk/acquisition/tpx2_acquisition.hpp"

#include <algorithm>
#include <any>
#include <cerrno>
#include <ctime>
#include <limits>

#include "data_callback.hpp"
#include "helpers.hpp"
#include "velk/log.hpp"
#include "velk/sdk/frames/tpx2_descrambler_10bit.hpp"
#include "velk/sdk/frames/tpx2_descrambler_14bit.hpp"
#include "velk/sdk/frames/tpx2_descrambler_8bit.hpp"
#include "velk/thread/thread.hpp"

namespace velk::sdk::acquisition {

Tpx2Acquisition::Tpx2Acquisition(std::shared_ptr<IVectorDataProvider> provider) : provider_(std::move(provider)) {}

// The consumer uses the descrambler, the store and the provider until it returns, so it is stopped
// and joined before they are released.
Tpx2Acquisition::~Tpx2Acquisition() {
    if (const std::error_code ec = AbortReadout(AbortType::Immediate))
        VELK_LOG_ERROR("Failed to abort the data readout - %s: %s", ec.category().name(), ec.message().c_str());
    if (consumer_.joinable()) consumer_.join();
    descrambler_.reset();
    store_.Clear();
    provider_.reset();
}

std::set<ITimepixChip::OpMode> Tpx2Acquisition::SupportedModes() const {
    using M = ITimepixChip::OpMode;
    return {M::EvCount8Bit, M::EvCount10Bit, M::EvCount14Bit, M::IToT8Bit, M::IToT10Bit, M::IToT14Bit};
}

// The descrambler chosen here also fixes the bits per pixel from which StartReadout and ConsumerFn
// work out the size of a frame. It is replaced without a lock, hence the refusal during a readout.
// An unknown depth leaves the previous descrambler in place.
std::error_code Tpx2Acquisition::SetPixelDepth(PixelDepth depth) {
    if (IsRunning()) {
        VELK_LOG_ERROR("Unable to change descrambler while acquisition is running.");
        return Errc(std::errc::device_or_resource_busy);
    }
    switch (depth) {
        case PixelDepth::Bit8Depth: descrambler_ = std::make_unique<Tpx2Descrambler8Bit>(); return {};
        case PixelDepth::Bit10Depth: descrambler_ = std::make_unique<Tpx2Descrambler10Bit>(); return {};
        case PixelDepth::Bit14Depth: descrambler_ = std::make_unique<Tpx2Descrambler14Bit>(); return {};
        default: break;
    }
    VELK_LOG_ERROR("Unknown/unrecognized pixel depth setting.");
    return Errc(std::errc::operation_not_supported);
}

std::error_code Tpx2Acquisition::ExpectFrames(int count) {
    if (IsRunning()) {
        VELK_LOG_ERROR("Unable to change number of expected frames while the acquisition is running.");
        return Errc(std::errc::operation_in_progress);
    }
    // A count of -1 means no limit: the consumer counts down only from 1 upwards, so such a
    // readout goes on until it is stopped.
    if (count == 0 || count < -1) {
        VELK_LOG_ERROR("Invalid number of expected frames: %d.", count);
        return Errc(std::errc::invalid_argument);
    }
    expected_frames_ = count;
    // std::any gives its value back only under the exact type, so the cast to std::uint16_t is
    // part of the agreement with the provider.
    return provider_->Configure(std::any(static_cast<std::uint16_t>(count == 1 ? 1 : 32)));
}

// Settings and arguments are checked first, so a refusal there leaves the earlier result, the
// counters and the provider untouched. The provider is started before the consumer thread, and is
// stopped again if the thread cannot be created.
std::error_code Tpx2Acquisition::StartReadout(const ITimepixChip::ChipInfo& info, Flags flags, const ReadoutParams&,
                                              DataCallback on_data) {
    if (IsRunning()) {
        VELK_LOG_WARN("Acquisition already in progress.");
        return Errc(std::errc::operation_in_progress);
    }
    if (expected_frames_ == 0) {
        VELK_LOG_ERROR("Expected number of frames not configured. Trigger not configured?");
        return Errc(std::errc::operation_not_supported);
    }
    if (!descrambler_) {
        VELK_LOG_ERROR("Data descrambler not selected. Chip mode not configured?");
        return Errc(std::errc::operation_not_supported);
    }
    if (!on_data) {
        VELK_LOG_ERROR("No data callback given.");
        return Errc(std::errc::invalid_argument);
    }
    // One frame is one transfer of at most 4 GiB (a frame of a whole number of bytes).
    const std::uint64_t frame_bits = info.npixels * descrambler_->DataBpp();
    // For example, 65536 pixels at 14 bits are 917504 bits, or 114688 bytes. At 10 or 14 bits the
    // remainder test requires a pixel count divisible by 4, which also makes both planes of a
    // 14-bit frame whole bytes: 81920 and 32768.
    if (info.npixels == 0 || info.npixels > std::numeric_limits<std::uint32_t>::max() / 16 || frame_bits % 8 != 0) {
        VELK_LOG_ERROR("Invalid pixel count of the chip: %llu.", static_cast<unsigned long long>(info.npixels));
        return Errc(std::errc::invalid_argument);
    }
    const std::size_t frame_bytes = frame_bits / 8;
    on_data_ = std::move(on_data);
    counts_.Reset();
    timed_out_ = false;
    {
        std::lock_guard lock(result_mutex_);
        result_ = {};
        data_error_ = {};
    }
    if (provider_->IsStarted()) {
        // Whatever it queued belongs to no readout of this module: a fresh start discards it.
        VELK_LOG_WARN("Data provider already started; restarting it.");
        (void)provider_->Stop(nullptr);
    }
    // What the device still holds of an earlier readout never becomes a frame of this one.
    std::uint64_t stale = 0;
    if (const std::error_code ec = provider_->DiscardStaleData(stale)) {
        VELK_LOG_ERROR("Data provider not started - %s: %s.", ec.category().name(), ec.message().c_str());
        return ec;
    }
    // Stale bytes count as both received and dropped, so the totals still account for them. This
    // has to follow the reset of the counters above.
    counts_.Received(stale);
    counts_.DroppedBytes(stale);
    {
        if (const std::error_code ec = provider_->Start(frame_bytes)) {
            VELK_LOG_ERROR("Data provider not started - %s: %s.", ec.category().name(), ec.message().c_str());
            return ec;
        }
        VELK_LOG_INFO("Data provider started.");
    }
    store_.Clear();
    frames_.clear();
    // A stop request cannot be taken back, so each readout needs a new stop source; with the old
    // one the consumer would leave at once.
    stop_ = std::stop_source();
    {
        std::lock_guard lock(end_mutex_);
        ended_ = false;
        ending_ = false;
    }
    running_ = true;
    try {
        // The pixel count and the flags are captured by value because the thread outlives this
        // call and its arguments.
        consumer_ = std::jthread([this, token = stop_.get_token(), flags, pixels = info.npixels] {
            (void)thread::SetThreadName("Consumer");
            // Lets AwaitReadoutEnd recognise a call made from the data callback, where the thread
            // would have to join itself. It is cleared afterwards because the system may reuse a
            // thread's id.
            consumer_id_ = std::this_thread::get_id();
            ConsumerFn(token, flags, pixels);
            consumer_id_ = std::thread::id();
            {
                // Set under the mutex so that a waiter cannot miss the notification between
                // testing the flag and going to sleep.
                std::lock_guard lock(end_mutex_);
                ended_ = true;
            }
            end_cv_.notify_all();
        });
    } catch (const std::system_error& e) {
        VELK_LOG_ERROR("Consumer thread not started: %s.", e.what());
        running_ = false;
        (void)provider_->Stop(nullptr);
        return e.code();
    }
    return {};
}

std::error_code Tpx2Acquisition::Result() {
    std::lock_guard lock(result_mutex_);
    // An error of the stream or its stop outranks the note that single frames were lost.
    return result_ ? result_ : data_error_;
}

// Once the end has begun, the time limit of AwaitReadoutEnd no longer applies: it wakes and goes
// on to join the consumer, however long the last callback takes.
void Tpx2Acquisition::MarkEnding() {
    {
        std::lock_guard lock(end_mutex_);
        ending_ = true;
    }
    end_cv_.notify_all();
}

// Works on a copy of result_ so that result_mutex_ is free while the provider stops. When the stop
// fails or is reported as cancelled, result_ stays as it was.
std::error_code Tpx2Acquisition::StopProvider(const char* what) {
    MarkEnding();
    std::error_code transfer_result;
    {
        std::lock_guard lock(result_mutex_);
        transfer_result = result_;
    }
    const std::error_code ec = provider_->Stop(&transfer_result);
    if (ec == std::errc::operation_canceled) return {};  // stopped meanwhile by the other side
    if (ec) {
        VELK_LOG_ERROR("%s - %s: %s.", what, ec.category().name(), ec.message().c_str());
        return ec;
    }
    std::lock_guard lock(result_mutex_);
    result_ = transfer_result;
    return {};
}

std::error_code Tpx2Acquisition::AbortReadout(AbortType type) {
    std::lock_guard lock(abort_mutex_);
    // Requested before the provider stops: a consumer that met the end of the stream without this
    // request would report a lost connection.
    stop_.request_stop();
    if (type == AbortType::WaitForData) {
        VELK_LOG_DEBUG("Waiting for abort acquisition data.");
        SleepFor(kAbortWait);
    }
    if (provider_ && provider_->IsStarted()) {
        if (const std::error_code ec = StopProvider("Unable to stop acquisition data provider")) return ec;
    }
    return Result();
}

// Unlike AbortReadout, this makes no stop request, so the consumer keeps taking buffers until the
// provider reports the end of the stream.
std::error_code Tpx2Acquisition::EndStream() {
    std::lock_guard lock(abort_mutex_);
    if (!provider_ || !provider_->IsStarted()) return {};
    return StopProvider("Unable to stop acquisition data provider");
}

std::error_code Tpx2Acquisition::AwaitReadoutEnd(std::chrono::duration<double> timeout) {
    if (consumer_id_.load() == std::this_thread::get_id()) {
        VELK_LOG_ERROR("%s cannot await its own readout from the data callback.", Name());
        return Errc(std::errc::resource_deadlock_would_occur);
    }
    if (consumer_.joinable()) {
        bool in_time;
        {
            std::unique_lock lock(end_mutex_);
            const auto ended = [this] { return ended_ || ending_; };
            // Zero, negative and NaN time-outs all land here and only look at the current state.
            if (!(timeout.count() > 0))
                in_time = ended();
            else if (timeout >= std::chrono::hours(24 * 365))
                in_time = (end_cv_.wait(lock, ended), true);
            else
                in_time = end_cv_.wait_for(lock, timeout, ended);
        }
        if (!in_time) {
            VELK_LOG_WARN("%s timed-out after %g seconds.", Name(), timeout.count());
            // The stream ends here; the consumer still hands over what the host has received.
            timed_out_ = true;
            // timed_out_ is already set here, so the consumer takes the end of the stream as
            // expected. The result lock must be released before the join below, because the
            // consumer takes it too.
            const std::error_code ec = EndStream();
            std::lock_guard lock(result_mutex_);
            if (ec) result_ = ec;
        }
        consumer_.join();
        running_ = false;
        if (in_time) {
            VELK_LOG_INFO("%s successfully terminated.", Name());
        } else {
            std::lock_guard lock(result_mutex_);
            // Reports the time-out only if no more specific error has been kept.
            if (!result_) result_ = Errc(std::errc::timed_out);
        }
        counts_.Log(Name());
    }
    return Result();
}

void Tpx2Acquisition::ReportRefused(std::error_code ec) {
    VELK_LOG_ERROR("Frame dropped: its data was refused by the descrambler - %s: %s.", ec.category().name(),
                   ec.message().c_str());
    NoteDropped();
}

void Tpx2Acquisition::NoteDropped() {
    std::lock_guard lock(result_mutex_);
    // Keeps a lost frame apart from result_, so the readout can go on and still end with an error.
    if (!data_error_) data_error_ = Errc(std::errc::invalid_argument);
}

// All planes of a frame are transformed into the same zeroed scratch buffer, which combines them.
// The store gets its frame only after every plane was accepted, so a refused one leaves no
// half-decoded frame behind.
bool Tpx2Acquisition::Decode(std::uint64_t pixels) {
    scratch_.assign(pixels, 0);
    for (const std::span<std::byte> raw : store_.RawFrames()) {
        if (const std::error_code ec = descrambler_->Transform(raw, scratch_)) {
            ReportRefused(ec);
            return false;
        }
    }
    const std::span<uint16_t> frame = store_.NewFrame(pixels);
    std::copy(scratch_.begin(), scratch_.end(), frame.begin());
    return true;
}

void Tpx2Acquisition::ConsumerFn(std::stop_token stop, Flags flags, std::uint64_t pixels) {
    const std::size_t frame_bytes = pixels * descrambler_->DataBpp() / 8;
    const unsigned bpp = descrambler_->DataBpp();
    // The buffers of one frame: the 10-bit and the 4-bit plane at 14 bits, one buffer otherwise.
    const std::vector<std::size_t> planes = bpp == 14 ? std::vector<std::size_t>{pixels * 10 / 8, pixels * 4 / 8}
                                                      : std::vector<std::size_t>{frame_bytes};
    const bool processed = HasFlag(flags, Flags::Processed);
    std::int64_t remaining = expected_frames_;
    VELK_LOG_INFO("Timepix 2 frame consumer started.");
    while (!stop.stop_requested()) {
        std::shared_ptr<std::vector<std::byte>> buffer;
        if (const std::error_code ec = provider_->ReadData(buffer)) {
            VELK_LOG_ERROR("Failed to obtain data from provider - %s: %s", ec.category().name(), ec.message().c_str());
            continue;
        }
        if (!buffer) {
            // The end of the stream: by a stop, or by the transfer's own end (an error, an unplug).
            if (!stop.stop_requested() && !timed_out_) {
                (void)StopProvider("Failed to stop acquisition data provider");
                const std::error_code result = Result();
                VELK_LOG_ERROR("Data stream ended before the readout completed - %s: %s.", result.category().name(),
                               result.message().c_str());
                std::lock_guard lock(result_mutex_);
                // Used only when the provider gave no reason of its own for the end.
                if (!result_) result_ = Errc(std::errc::connection_aborted);
            }
            break;
        }
        if (buffer->empty()) {
            VELK_LOG_DEBUG("Empty buffer received.");
            continue;
        }
        counts_.Received(buffer->size());
        if (processed) {
            // A frame is its planes in order; a buffer that is not the next plane ends what was
            // collected, and is dropped unless it begins a frame.
            std::size_t plane = store_.RawFrames().size();
            // The index stays in range because a complete set of planes is cleared from the store
            // before the next buffer is read. With 65536 pixels at 14 bits, 81920 bytes must be
            // followed by 32768. If 81920 come twice, the first buffer is dropped and the second
            // begins a new frame.
            if (buffer->size() != planes[plane]) {
                if (plane != 0) {
                    VELK_LOG_ERROR("Incomplete %u-bit frame dropped: a buffer of %zu bytes follows its %zu bytes.", bpp,
                                   buffer->size(), store_.RawSize());
                    NoteDropped();
                    counts_.DroppedBytes(store_.RawSize());
                    store_.Clear();
                    plane = 0;
                }
                if (buffer->size() != planes[0]) {
                    VELK_LOG_ERROR("Buffer of %zu bytes dropped: it does not begin a %u-bit frame.", buffer->size(),
                                   bpp);
                    NoteDropped();
                    counts_.DroppedBytes(buffer->size());
                    continue;
                }
            }
            store_.AddRaw(std::move(buffer));
            if (store_.RawFrames().size() < planes.size()) continue;
            if (!Decode(pixels)) {
                // The frame is lost (and reported); it still counts as one of the expected frames.
                counts_.DroppedBytes(store_.RawSize());
                store_.Clear();
                // With no limit, remaining is -1 and stays so. When it reaches 0, the stop request
                // makes the loop condition end the consumer.
                if (remaining >= 1 && --remaining == 0) {
                    stop_.request_stop();
                    (void)StopProvider("Failed to stop acquisition data provider");
                }
                continue;
            }
        } else if (store_.AddRaw(std::move(buffer)) < frame_bytes) {
            continue;
        }
        const std::int64_t count = 1;
        frames_.clear();
        std::uint64_t frame_pixels = 0;
        for (const std::span<uint16_t> frame : store_.Frames()) {
            // These entries point into the store, so they are valid only until the store is
            // cleared after the callback.
            frames_.push_back({frame.data(), frame.size()});
            frame_pixels += frame.size();
        }
        counts_.Made(frame_pixels);
        // Before the callback, so that a slow handler of the last expected frame does not turn a
        // complete readout into a time-out.
        if (remaining == 1) MarkEnding();
        const bool delivered = CallDataCallback(*this, on_data_);
        if (delivered) {
            counts_.Delivered(frame_pixels);
            counts_.DeliveredBytes(store_.RawSize());
        } else {
            counts_.Dropped(frame_pixels);
            counts_.DroppedBytes(store_.RawSize());
        }
        store_.Clear();
        frames_.clear();
        // A failed delivery ends the whole readout, even when more frames are expected.
        if (!delivered) {
            stop_.request_stop();
            (void)StopProvider("Failed to stop acquisition data provider");
            break;
        }
        if (stop.stop_requested()) break;  // aborted during the callback: the provider is stopped

        if (remaining >= 1) {
            // With 3 expected frames, remaining goes 3, 2, 1, and the third frame stops the
            // provider here.
            if (count >= remaining) {
                stop_.request_stop();
                (void)StopProvider("Failed to stop acquisition data provider");
                remaining = 0;
            } else {
                remaining -= count;
            }
        }
    }
    // A frame begun but not completed is not handed over.
    counts_.DroppedBytes(store_.RawSize());
    store_.Clear();
    VELK_LOG_INFO("Timepix 2 frame consumer terminated.");
}

}  // namespace velk::sdk::acquisition
