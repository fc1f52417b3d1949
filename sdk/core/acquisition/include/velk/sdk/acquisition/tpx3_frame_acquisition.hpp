#pragma once

// The Timepix3 frame-based acquisitions: ToA/ToT (mode 8) and iToT/EvCount (mode 9). Each USB
// transfer of the single-transaction provider becomes one unit of records on the "Tpx3Consumer"
// thread; a short transfer ends the frame, and the readout unless it is endless.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "tpx3_pipeline/converters.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/data_provider.hpp"
#include "velk/sdk/items.hpp"

namespace velk::sdk::acquisition {

// The bytes of one USB transfer of the frame-based modes; a shorter one ends a frame.
inline constexpr std::size_t kFrameTransferSize = 0x60400;

namespace detail {

struct FbToaTotTraits;
struct FbItotEvCntTraits;

// The shared implementation of both modules; `Traits` names the converter, the record and the mode.
template <typename Traits>
class Tpx3FrameAcquisition : public IAcquisition {
public:
    Tpx3FrameAcquisition(Commands& commands, IVectorDataProvider& provider);
    ~Tpx3FrameAcquisition() override;

    const char* Name() const override;
    std::error_code StartReadout(const ITimepixChip::ChipInfo& info, Flags flags, const ReadoutParams& params,
                                 DataCallback on_data) override;
    // Waits at most `timeout` for the frame's end; then ends the stream, lets the consumer hand
    // over what the host has already received and returns ETIMEDOUT. Otherwise the error that
    // ended the readout, success for a normal end. EDEADLK inside on_data.
    std::error_code AwaitReadoutEnd(std::chrono::duration<double> timeout) override;
    std::error_code SetPixelDepth(PixelDepth depth) override;
    std::error_code AbortReadout(AbortType type) override;
    AcquisitionDataView Data() override;
    const std::vector<std::span<std::byte>>& RawData() override;
    std::error_code ExpectFrames(int count) override;
    bool IsRunning() const override;
    std::set<ITimepixChip::OpMode> SupportedModes() const override;
    // Bytes of the transfers, records, transfers.
    AcquisitionCounts Counts() const override { return counts_.Get(); }

private:
    using Record = typename Traits::Record;
    using Packets = typename Traits::Packets;

    void ConsumerFcn();
    // Converts one transfer, joining a packet split across transfers of the frame.
    Packets Convert(const std::vector<std::byte>& buffer, bool frame_end);
    // Sets the abort flag and stops the provider once; keeps the transfer's error.
    void Stop();
    // Stops the provider only: the consumer reads what is queued up to the end of the stream.
    void EndStream();
    void KeepError(std::error_code ec);
    // Joins the consumer and returns the module to the stopped state.
    std::error_code Collect();

    std::jthread consumer_;
    std::atomic<bool> stop_{true};
    std::atomic<bool> abort_{false};
    std::atomic<bool> timed_out_{false};  // the await ended the stream at its time-out
    IVectorDataProvider& provider_;
    Commands& commands_;
    DataCallback on_data_;
    Record record_{};
    std::shared_ptr<std::vector<std::byte>> raw_;
    std::vector<std::span<std::byte>> raw_spans_{std::span<std::byte>()};
    std::atomic<bool> endless_{false};
    Flags flags_ = Flags::None;
    typename Traits::Converter converter_;
    // The head of a packet that the previous transfer of the frame ended in.
    std::array<std::byte, 6> carry_{};
    std::size_t carry_size_ = 0;
    std::size_t dropped_tail_ = 0;  // bytes of a packet the last converted frame ended inside
    CountKeeper counts_;

    std::mutex mutex_;  // guards the provider stop, error_, ended_ and ending_
    std::condition_variable ended_cv_;
    bool ended_ = false;
    // The stream's stop has begun (the frame ended, an abort, an error): the await's window no
    // longer applies, it waits for the delivery and the stop.
    bool ending_ = false;
    std::error_code error_;
};

}  // namespace detail

struct detail::FbToaTotTraits {
    using Converter = tpx3_pipeline::raw_pkt_converter::seq_toa_tot::Logic<>;
    using Packets = tpx3_pipeline::raw_pkt_converter::seq_toa_tot::Packets;
    using Record = ToaTotData;
    static constexpr const char* kName = "Tpx3_fbtoatot";
    static constexpr ITimepixChip::OpMode kMode = ITimepixChip::OpMode(8);
};
struct detail::FbItotEvCntTraits {
    using Converter = tpx3_pipeline::raw_pkt_converter::seq_itot_event::Logic<>;
    using Packets = tpx3_pipeline::raw_pkt_converter::seq_itot_event::Packets;
    using Record = ItotEvCountData;
    static constexpr const char* kName = "Tpx3_fbitotev";
    static constexpr ITimepixChip::OpMode kMode = ITimepixChip::OpMode(9);
};

extern template class detail::Tpx3FrameAcquisition<detail::FbToaTotTraits>;
extern template class detail::Tpx3FrameAcquisition<detail::FbItotEvCntTraits>;

// Mode 8: ToA and ToT per hit pixel; Data() is a ToaTotData record.
class Tpx3AcqFBToAToT final : public detail::Tpx3FrameAcquisition<detail::FbToaTotTraits> {
public:
    using Tpx3FrameAcquisition::Tpx3FrameAcquisition;
};

// Mode 9: integrated ToT and event count per hit pixel; Data() is an ItotEvCountData record.
class Tpx3AcqFBIToTEvCnt final : public detail::Tpx3FrameAcquisition<detail::FbItotEvCntTraits> {
public:
    using Tpx3FrameAcquisition::Tpx3FrameAcquisition;
};

}  // namespace velk::sdk::acquisition
