#include "velk/sdk/acquisition/tpx3_data_driven.hpp"

#include <algorithm>
#include <any>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>

#include "data_callback.hpp"
#include "helpers.hpp"
#include "velk/log.hpp"
#include "velk/thread/thread.hpp"

namespace velk::sdk::acquisition {

namespace {

constexpr const char* kT0Sync = "TPX_T0_SYNC";
// The pipeline's backlog is at least this many entries and results, and twice its tokens.
constexpr std::size_t kMinBacklog = 16;
constexpr std::chrono::milliseconds kRoomPoll{5};

DeviceModule::ItemSets Items(Commands& commands) {
    DeviceModule::ItemSets items;
    items.commands.emplace(std::ref(commands), std::vector<std::string>{kT0Sync});
    return items;
}

void LogError(const char* what, std::error_code ec) {
    VELK_LOG_ERROR("%s - %s: %s.", what, ec.category().name(), ec.message().c_str());
}

}  // namespace

template <typename Pipeline>
Tpx3AcqDataDriven<Pipeline>::Tpx3AcqDataDriven(Commands& commands, IArenaDataProvider& provider)
    : IAcquisition(Items(commands), false), provider_(provider), commands_(commands) {}

template <typename Pipeline>
Tpx3AcqDataDriven<Pipeline>::~Tpx3AcqDataDriven() {
    pipeline_.reset();
    on_data_ = nullptr;
    raw_.clear();
    arenas_.clear();
}

template <typename Pipeline>
void Tpx3AcqDataDriven<Pipeline>::Shutdown() {
    if (!consumer_.joinable() && !processing_.joinable()) return;
    (void)AbortReadout(AbortType::Immediate);
    Collect();
}

template <typename Pipeline>
bool Tpx3AcqDataDriven<Pipeline>::IsRunning() const {
    return threads_.load() || provider_.IsStarted();
}

template <typename Pipeline>
std::error_code Tpx3AcqDataDriven<Pipeline>::SetPixelDepth(PixelDepth depth) {
    if (depth == PixelDepth::Bit48Depth) return {};
    VELK_LOG_ERROR("BUG: Pixel depth %s is not valid for %s.", ToString(depth), Name());
    return Errc(std::errc::invalid_argument);
}

template <typename Pipeline>
void Tpx3AcqDataDriven<Pipeline>::KeepError(std::error_code ec) {
    std::lock_guard lock(result_mutex_);
    if (ec && !result_) result_ = ec;
}

template <typename Pipeline>
std::error_code Tpx3AcqDataDriven<Pipeline>::Result() const {
    std::lock_guard lock(result_mutex_);
    return result_;
}

template <typename Pipeline>
std::error_code Tpx3AcqDataDriven<Pipeline>::StartReadout(const ITimepixChip::ChipInfo&, Flags flags,
                                                          const ReadoutParams& params, DataCallback on_data) {
    if (!on_data) {
        VELK_LOG_ERROR("%s: no data callback given.", Name());
        return Errc(std::errc::invalid_argument);
    }
    if (IsRunning()) {
        VELK_LOG_WARN("%s already in progress.", Name());
        return Errc(std::errc::operation_in_progress);
    }
    if (const std::error_code ec = ApplyAcquisitionParams(params)) {
        LogError("Invalid acquisition arguments", ec);
        return ec;
    }
    flags_ = flags;
    on_data_ = std::move(on_data);
    {
        std::lock_guard lock(result_mutex_);
        result_ = {};
    }
    // Nothing of an earlier readout reaches this one.
    raw_.clear();
    arenas_.clear();
    ClearData();
    stopping_.store(false);
    timed_out_.store(false);
    callback_failed_.store(false);
    counts_.Reset();
    VELK_LOG_INFO("Starting %s.", Name());

    backlog_ = std::max<std::size_t>(kMinBacklog, 2 * tpx3_pipeline::detail::PipelineTokenLimit());
    try {
        pipeline_ = BuildPipeline();
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("%s: cannot build the data pipeline: %s.", Name(), e.what());
        on_data_ = nullptr;
        return Errc(std::errc::not_enough_memory);
    }
    const std::size_t capacity =
        RequiredArenaSize() / kDataDrivenBlockSize * kDataDrivenBlockSize + kDataDrivenBlockSize;
    if (const std::error_code ec =
            provider_.Configure(std::any(tpx3_pipeline::Arena::Settings{kDataDrivenBlockSize, capacity}))) {
        LogError("Cannot configure provider", ec);
        pipeline_.reset();
        on_data_ = nullptr;
        return ec;
    }
    // What the device still holds of an earlier readout is read and dropped before the clock
    // synchronisation and the trigger can open a shutter of this one.
    std::uint64_t stale = 0;
    if (const std::error_code ec = provider_.DiscardStaleData(stale)) {
        LogError("Unable to start data provider", ec);
        pipeline_.reset();
        on_data_ = nullptr;
        return ec;
    }
    counts_.Received(stale);
    counts_.DroppedBytes(stale);
    {
        std::lock_guard lock(abort_mutex_);
        if (const std::error_code ec = provider_.Start(kDataDrivenBlockSize)) {
            LogError("Unable to start data provider", ec);
            pipeline_.reset();
            on_data_ = nullptr;
            return ec;
        }
        provider_started_ = true;
    }
    {
        std::lock_guard lock(end_mutex_);
        consumer_ended_ = false;
        readout_ending_ = false;
    }
    threads_.store(true);
    try {
        processing_ = std::jthread([this] { ProcessingFn(); });
        consumer_ = std::jthread([this] { ConsumerFn(); });
    } catch (const std::system_error& e) {
        VELK_LOG_ERROR("%s: cannot start its threads: %s.", Name(), e.what());
        {
            std::lock_guard lock(end_mutex_);
            consumer_ended_ = true;
        }
        (void)AbortReadout(AbortType::Immediate);
        Collect();
        return e.code();
    }
    VELK_LOG_INFO("Data provider started.");
    if (const std::error_code ec = commands_.Invoke(kT0Sync)) {
        VELK_LOG_ERROR("Failed to invoke TPX_T0_SYNC");
        // The readout would run without its time reference: the start fails and ends it.
        (void)AbortReadout(AbortType::Immediate);
        Collect();
        return ec;
    }
    return {};
}

template <typename Pipeline>
void Tpx3AcqDataDriven<Pipeline>::ConsumerFn() {
    (void)velk::thread::SetThreadName("Consumer");
    VELK_LOG_INFO("%s data consumer started.", Name());
    const bool raw = HasFlag(flags_, Flags::Raw);
    for (;;) {
        std::unique_ptr<IArenaDataProvider::ReadoutSlice> slice;
        if (const std::error_code ec = provider_.ReadData(slice)) {
            VELK_LOG_ERROR("Failed to obtain data from provider - %s: %s.", ec.category().name(), ec.message().c_str());
            continue;
        }
        if (!slice) {
            VELK_LOG_DEBUG("Consumer termination requested by provider.");
            break;
        }
        const std::size_t length = slice->slice.length;
        const bool last = slice->last;
        counts_.Received(length);
        // A slice of no bytes brings nothing, but when it is the last of its shutter it still ends it.
        if (length == 0 && !last) continue;
        AwaitPipelineRoom();
        if (stopping_.load()) {
            counts_.DroppedBytes(length);
            continue;
        }
        if (raw && length > 0) {
            std::unique_lock lock(data_mutex_);
            arenas_.push_back(slice->slice.arena);
            raw_.emplace_back(const_cast<std::byte*>(slice->slice.data), length);
        }
        // Before the slice goes on: its results may reach the host before this thread goes on.
        const bool more = NeedMoreData(last);
        if (!more) MarkEnding();
        tpx3_pipeline::common::DataEntry entry;
        entry.kind = last ? tpx3_pipeline::common::Command::EndOfShutter : tpx3_pipeline::common::Command::Data;
        entry.slice = std::make_unique<tpx3_pipeline::ArenaSlice>(std::move(slice->slice));
        slice.reset();
        if (!pipeline_->Push(std::move(entry))) {
            // The pipeline has taken its stop (or failed) meanwhile.
            counts_.DroppedBytes(length);
            continue;
        }
        counts_.DeliveredBytes(length);
        if (!more) {
            VELK_LOG_DEBUG("End of readout reached.");
            if (const std::error_code ec = AbortReadout(AbortType::Immediate))
                VELK_LOG_ERROR("Unable to stop the acquisition - %s: %s.", ec.category().name(), ec.message().c_str());
        }
    }
    if (stopping_.load()) {
        // Stopped by an abort or by the readout's own end.
    } else if (timed_out_.load()) {
        // The await's time-out ended the stream: everything received is in the pipeline now, and
        // its stop delivers it.
        (void)AbortReadout(AbortType::Immediate);
    } else {
        // The stream ended without a stop (a transfer error, an unplug, or another stop of the
        // provider): the readout ends with it.
        VELK_LOG_ERROR("%s: the data stream ended before the readout did.", Name());
        (void)AbortReadout(AbortType::Immediate);
        if (!Result()) KeepError(Errc(std::errc::connection_aborted));
    }
    VELK_LOG_INFO("%s data consumer terminated.", Name());
    {
        std::lock_guard lock(end_mutex_);
        consumer_ended_ = true;
    }
    end_cv_.notify_all();
}

template <typename Pipeline>
void Tpx3AcqDataDriven<Pipeline>::AwaitPipelineRoom() {
    const auto held = [this] { return pipeline_->GetInput().SizeApprox() + pipeline_->GetOutput().SizeApprox(); };
    if (held() < backlog_) return;
    std::unique_lock lock(room_mutex_);
    // The pipeline's steps take entries without telling: a short wait sees that too.
    while (!stopping_.load() && held() >= backlog_)
        room_cv_.wait_for(lock, kRoomPoll);
}

template <typename Pipeline>
void Tpx3AcqDataDriven<Pipeline>::ProcessingFn() {
    (void)velk::thread::SetThreadName("Processing");
    processing_id_.store(std::this_thread::get_id());
    pipeline_->Start();
    VELK_LOG_INFO("%s data processing started.", Name());
    for (;;) {
        Output item = pipeline_->Pop();
        room_cv_.notify_one();
        const bool end = tpx3_pipeline::common::IsEnd(item.kind);
        if (end) VELK_LOG_DEBUG("Pipeline stopped or terminated.");
        if (StoreData(item)) {
            const std::uint64_t packets = PacketsOf(item);
            counts_.Made(packets);
            if (!callback_failed_.load()) {
                std::shared_lock lock(data_mutex_);
                const bool delivered = CallDataCallback(*this, on_data_);
                ClearData();
                // Only this thread changes the lists while it holds the lock shared.
                arenas_.clear();
                raw_.clear();
                lock.unlock();
                if (delivered) {
                    counts_.Delivered(packets);
                } else {
                    counts_.Dropped(packets);
                    callback_failed_.store(true);
                    (void)AbortReadout(AbortType::Immediate);
                }
            } else {
                counts_.Dropped(packets);
                ClearData();
            }
        }
        // The result is released here; the record no longer points into it.
        if (end) {
            // A failed run ends with a terminate item: the readout ends with it.
            if (item.kind == tpx3_pipeline::common::Command::Terminate && !stopping_.load())
                (void)AbortReadout(AbortType::Immediate);
            break;
        }
    }
    processing_id_.store(std::thread::id());
    VELK_LOG_INFO("%s data processing terminated.", Name());
}

template <typename Pipeline>
std::error_code Tpx3AcqDataDriven<Pipeline>::StopProvider() {
    if (!provider_started_) return {};
    std::error_code transfer_result;
    const std::error_code ec = provider_.Stop(&transfer_result);
    provider_started_ = false;
    if (ec == std::errc::operation_canceled) return {};  // the provider was stopped by others meanwhile
    if (ec) {
        LogError("Unable to stop acquisition data provider", ec);
        KeepError(ec);
        return ec;
    }
    if (transfer_result) {
        VELK_LOG_ERROR("%s: the data transfer ended with an error - %s: %s.", Name(), transfer_result.category().name(),
                       transfer_result.message().c_str());
        KeepError(transfer_result);
    }
    return {};
}

template <typename Pipeline>
void Tpx3AcqDataDriven<Pipeline>::MarkEnding() {
    {
        std::lock_guard lock(end_mutex_);
        readout_ending_ = true;
    }
    end_cv_.notify_all();
}

template <typename Pipeline>
std::error_code Tpx3AcqDataDriven<Pipeline>::AbortReadout(AbortType type) {
    MarkEnding();
    std::lock_guard lock(abort_mutex_);
    stopping_.store(true);
    if (pipeline_) {
        try {
            // Delivers what the pipeline holds; never waits for the data callback.
            pipeline_->Stop();
        } catch (const std::exception& e) {
            VELK_LOG_ERROR("Pipeline terminated with exception: %s.", e.what());
            KeepError(Errc(std::errc::io_error));
        }
    }
    if (type == AbortType::WaitForData) {
        VELK_LOG_DEBUG("Waiting for abort acquisition data.");
        SleepFor(kAbortWait);
    }
    if (const std::error_code ec = StopProvider()) return ec;
    return Result();
}

template <typename Pipeline>
void Tpx3AcqDataDriven<Pipeline>::Collect() {
    if (consumer_.joinable()) consumer_.join();
    if (processing_.joinable()) processing_.join();
    threads_.store(false);
    if (pipeline_) {
        // Entries behind the stop never reached processing.
        while (std::optional<tpx3_pipeline::common::DataEntry> entry = pipeline_->GetInput().TryPop()) {
            if (tpx3_pipeline::common::IsData(entry->kind) && entry->slice) counts_.Withdrawn(entry->slice->length);
        }
        pipeline_.reset();
    }
    on_data_ = nullptr;
    raw_.clear();
    arenas_.clear();
    std::lock_guard lock(abort_mutex_);
    if (provider_started_) (void)StopProvider();
}

template <typename Pipeline>
std::error_code Tpx3AcqDataDriven<Pipeline>::AwaitReadoutEnd(std::chrono::duration<double> timeout) {
    if (processing_id_.load() == std::this_thread::get_id()) {
        VELK_LOG_ERROR("%s: the readout's end cannot be awaited from its own data callback.", Name());
        return Errc(std::errc::resource_deadlock_would_occur);
    }
    const bool running = consumer_.joinable() || processing_.joinable();
    bool timed_out = false;
    if (running) {
        std::unique_lock lock(end_mutex_);
        const auto ended = [this] { return consumer_ended_ || readout_ending_; };
        if (!(timeout.count() > 0)) {
            timed_out = !ended();
        } else if (std::isfinite(timeout.count()) && timeout.count() < 1e9) {
            timed_out = !end_cv_.wait_for(
                lock, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout)),
                ended);
        } else {
            end_cv_.wait(lock, ended);
        }
    }
    if (timed_out) {
        VELK_LOG_WARN("%s timed-out after %g seconds.", Name(), timeout.count());
        // The stream ends here; the consumer still moves what the host has received into the
        // pipeline, then stops it, which delivers it. Only what comes after the stop is dropped.
        timed_out_.store(true);
        {
            std::lock_guard lock(abort_mutex_);
            (void)StopProvider();
        }
        {
            std::unique_lock lock(end_mutex_);
            end_cv_.wait(lock, [this] { return consumer_ended_; });
        }
        KeepError(Errc(std::errc::timed_out));
    } else {
        VELK_LOG_INFO("All data received for %s.", Name());
    }
    if (running) {
        Collect();
        counts_.Log(Name());
        // The provider is shared by the data-driven modules: only the one whose readout used it
        // drops what it still holds.
        if (!provider_.IsStarted()) provider_.Reset();
    }
    return Result();
}

template class Tpx3AcqDataDriven<tpx3_pipeline::ToaExtensionPipeline>;
template class Tpx3AcqDataDriven<tpx3_pipeline::ToaSortPipeline>;
template class Tpx3AcqDataDriven<tpx3_pipeline::BinningPipeline<tpx3_pipeline::binning::BinWriterPackets>>;
template class Tpx3AcqDataDriven<tpx3_pipeline::BinningPipeline<tpx3_pipeline::binning::BinWriterCountSums>>;
template class Tpx3AcqDataDriven<tpx3_pipeline::BinningPipeline<tpx3_pipeline::binning::BinWriterItotSums>>;

}  // namespace velk::sdk::acquisition
