#pragma once

// The frame of the Timepix3 data-driven acquisitions: the "Consumer" thread moves the slices of the
// arena provider into a data pipeline and decides when the readout has enough data; the
// "Processing" thread takes the pipeline's results and hands each one to the data callback. The
// modes choose the pipeline, the arena size, the parameters, the record and the end.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "tpx3_pipeline/arena.hpp"
#include "tpx3_pipeline/pipeline/factory.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/data_provider.hpp"
#include "velk/sdk/items.hpp"

namespace velk::sdk::acquisition {

// Bytes of one arena block (one USB transfer) of the data-driven modes.
inline constexpr std::size_t kDataDrivenBlockSize = 0xF0000;

template <typename Pipeline>
class Tpx3AcqDataDriven : public IAcquisition {
public:
    using Output = typename Pipeline::Output;

    // Needs the command TPX_T0_SYNC of `commands`; the provider is shared with the other modes.
    Tpx3AcqDataDriven(Commands& commands, IArenaDataProvider& provider);
    // The final modes call Shutdown() in their destructors: the threads use the modes' operations.
    ~Tpx3AcqDataDriven() override;

    // Configures and starts the provider, then the threads. A refused or failed start (also a
    // failed TPX_T0_SYNC) leaves the module idle. EINVAL for an empty `on_data`.
    std::error_code StartReadout(const ITimepixChip::ChipInfo& info, Flags flags, const ReadoutParams& params,
                                 DataCallback on_data) override;
    // Waits at most `timeout` for the readout's end; then ends the stream, and what the host has
    // already received still goes through the pipeline to `on_data` (ETIMEDOUT unless the stream
    // itself failed). Joins both threads, releases the pipeline and resets the provider; an idle
    // module leaves the shared provider alone. The error that ended the readout, success for a
    // normal end. EDEADLK from inside `on_data`.
    std::error_code AwaitReadoutEnd(std::chrono::duration<double> timeout) override;
    std::error_code SetPixelDepth(PixelDepth depth) override;
    // Stops the pipeline (delivering what it holds), then the provider; also from inside `on_data`.
    std::error_code AbortReadout(AbortType type) override;
    const std::vector<std::span<std::byte>>& RawData() override { return raw_; }
    bool IsRunning() const override;

    // What the last (or running) readout moved; reset at each start.
    AcquisitionCounts Counts() const override { return counts_.Get(); }

protected:
    // Stops a running readout and joins its threads.
    void Shutdown();

    // Accepts or refuses the parameters of this start and keeps what the pipeline needs.
    virtual std::error_code ApplyAcquisitionParams(const ReadoutParams& params) = 0;
    // A new pipeline, not started (may throw).
    virtual std::unique_ptr<Pipeline> BuildPipeline() = 0;
    virtual std::size_t RequiredArenaSize() const = 0;
    // Points the record at the result; true when `on_data` is to be called for it.
    virtual bool StoreData(Output& output) = 0;
    // Asked after every slice with its `last` flag; false ends the readout.
    virtual bool NeedMoreData(bool last) = 0;
    // Empties the record once `on_data` has returned (its pointers go with the result).
    virtual void ClearData() = 0;
    // The records one result holds, for the counts.
    virtual std::uint64_t PacketsOf(const Output& output) const = 0;

private:
    void ConsumerFn();
    void ProcessingFn();
    // Waits while the pipeline holds its backlog of entries and results (or until the stop): what
    // a slow data callback has not taken yet then waits in the provider, whose hold limit counts it.
    void AwaitPipelineRoom();
    // Under abort_mutex_.
    std::error_code StopProvider();
    void KeepError(std::error_code ec);
    std::error_code Result() const;
    // Joins both threads and returns the module to idle.
    void Collect();
    // The readout is ending: an await waits for its end without its window.
    void MarkEnding();

    std::vector<std::shared_ptr<tpx3_pipeline::Arena>> arenas_;
    std::shared_mutex data_mutex_;
    std::vector<std::span<std::byte>> raw_;
    std::jthread consumer_;
    std::jthread processing_;
    std::unique_ptr<Pipeline> pipeline_;
    mutable std::mutex result_mutex_;
    std::error_code result_;
    IArenaDataProvider& provider_;
    Commands& commands_;
    std::mutex abort_mutex_;
    DataCallback on_data_;
    Flags flags_ = Flags::None;

    std::atomic<bool> threads_{false};          // the threads of a readout exist (until joined)
    std::atomic<bool> stopping_{false};         // an abort has begun: slices are no longer pushed
    std::atomic<bool> timed_out_{false};        // the await ended the stream at its time-out
    bool provider_started_ = false;             // this module started the provider (abort_mutex_)
    std::atomic<bool> callback_failed_{false};  // on_data threw: later results are not handed over
    std::atomic<std::thread::id> processing_id_{};
    std::mutex end_mutex_;
    std::condition_variable end_cv_;
    bool consumer_ended_ = true;
    // The readout is ending (its end was reached, or a stop began): the await's window no longer
    // applies, it waits for the delivery and the stop.
    bool readout_ending_ = false;
    std::size_t backlog_ = 0;  // entries and results the pipeline may hold
    std::mutex room_mutex_;
    std::condition_variable room_cv_;  // a result has been taken

    CountKeeper counts_;
};

}  // namespace velk::sdk::acquisition
