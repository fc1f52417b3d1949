#pragma once

// The acquisition module of the Timepix2 boards: reads whole frames from the single-transaction
// provider, decodes them with the descrambler of the pixel depth and hands each frame over on its
// "Consumer" thread; it stops by itself after the expected number of frames.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/data_provider.hpp"
#include "velk/sdk/frames/frame_descrambler.hpp"
#include "velk/sdk/frames/frame_store.hpp"

namespace velk::sdk::acquisition {

class Tpx2Acquisition final : public IAcquisition {
public:
    explicit Tpx2Acquisition(std::shared_ptr<IVectorDataProvider> provider);
    ~Tpx2Acquisition() override;

    const char* Name() const override { return "Timepix 2 acquisition"; }
    // The provider is started before the consumer thread; a refused or failed start starts nothing.
    // EINVAL for an empty `on_data` or a chip without pixels.
    std::error_code StartReadout(const ITimepixChip::ChipInfo& info, Flags flags, const ReadoutParams& params,
                                 DataCallback on_data) override;
    // Waits at most `timeout` for the consumer; then ends the stream, lets the consumer hand over
    // what the host has already received and returns ETIMEDOUT (or the transfer's error). The
    // thread is always joined. EDEADLK when called from inside `on_data`.
    std::error_code AwaitReadoutEnd(std::chrono::duration<double> timeout) override;
    std::error_code SetPixelDepth(PixelDepth depth) override;
    // Also allowed from inside `on_data`: the readout then ends after that unit.
    std::error_code AbortReadout(AbortType type) override;
    // The decoded frames of the unit being handed over; empty outside `on_data`.
    AcquisitionDataView Data() override { return &frames_; }
    const std::vector<std::span<std::byte>>& RawData() override { return store_.RawFrames(); }
    std::error_code ExpectFrames(int count) override;
    bool IsRunning() const override { return running_.load(); }
    std::set<ITimepixChip::OpMode> SupportedModes() const override;
    // Bytes of the buffers, pixels of the frames, frames.
    AcquisitionCounts Counts() const override { return counts_.Get(); }

private:
    void ConsumerFn(std::stop_token stop, Flags flags, std::uint64_t pixels);
    // Decodes the planes in the store into one frame; false (reported) when a plane is refused, and
    // then the store holds no frame.
    bool Decode(std::uint64_t pixels);
    void ReportRefused(std::error_code ec);
    // Data was dropped: the readout ends with EINVAL unless the transfer failed.
    void NoteDropped();
    std::error_code StopProvider(const char* what);
    // Stops the provider, not the consumer: it reads what is queued up to the end of the stream.
    std::error_code EndStream();
    std::error_code Result();
    void MarkEnding();

    std::mutex abort_mutex_;
    std::mutex result_mutex_;
    std::error_code result_;      // what ended the last USB transfer
    std::error_code data_error_;  // set when this readout dropped data it could not decode
    DataCallback on_data_;
    std::stop_source stop_;
    std::mutex end_mutex_;
    std::condition_variable end_cv_;
    bool ended_ = false;
    // The readout is ending (its last frame came, or its stop began): the await's window no longer
    // applies, it waits for the delivery and the stop.
    bool ending_ = false;
    std::atomic<bool> running_{false};
    std::atomic<bool> timed_out_{false};  // the await ended the stream at its time-out
    std::atomic<std::thread::id> consumer_id_{};
    std::jthread consumer_;
    std::shared_ptr<IVectorDataProvider> provider_;
    FrameStore store_;
    Tpx2Frames frames_;
    std::vector<std::uint16_t> scratch_;
    std::int64_t expected_frames_ = 0;
    std::unique_ptr<FrameDescrambler> descrambler_;
    CountKeeper counts_;
};

}  // namespace velk::sdk::acquisition
