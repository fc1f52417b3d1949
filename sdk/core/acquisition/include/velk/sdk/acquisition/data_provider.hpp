#pragma once

// Data providers: stream the raw data of bulk IN endpoint 0x81 of one opened device to exactly one
// consumer thread, which blocks in ReadData until data or the end of the stream arrives.

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "tpx3_pipeline/arena.hpp"

namespace velk::sdk::acquisition {

class IDataProvider {
public:
    virtual ~IDataProvider() = default;

    // Starts streaming. EBUSY when started; any failure leaves the provider stopped and the
    // endpoint free.
    virtual std::error_code Start(std::size_t transfer_size) = 0;
    // Ends the stream; the consumer then reads what is queued and an empty item. ECANCELED when not
    // started. `transfer_result`, when given, receives the error that ended the stream (success
    // after a clean stop).
    virtual std::error_code Stop(std::error_code* transfer_result) = 0;
    virtual bool IsStarted() const = 0;
    // Settings for the next Start; EINVAL for content of the wrong type or invalid values.
    virtual std::error_code Configure(const std::any& settings) = 0;
    // Reads what the device still holds on the endpoint (data an earlier readout left behind)
    // until the endpoint stays silent for a short while, and discards it with a log line;
    // `discarded` receives its bytes. Only while stopped (EBUSY otherwise); the acquisitions call
    // it before each start, before anything can open a new shutter. EBUSY also when the device
    // does not fall silent; a failed read is returned.
    virtual std::error_code DiscardStaleData(std::uint64_t& discarded) = 0;
};

// One item per completed USB transfer.
class IVectorDataProvider : public IDataProvider {
public:
    // Waits for the next item; a null item means the stream has ended. One consumer thread only.
    virtual std::error_code ReadData(std::shared_ptr<std::vector<std::byte>>& out) = 0;
};

// Consecutive transfers aggregated in receive arenas.
class IArenaDataProvider : public IDataProvider {
public:
    struct ReadoutSlice {
        tpx3_pipeline::ArenaSlice slice;
        bool last = false;  // the slice ends with a short transfer: end of a shutter or scan line
    };

    // Waits for the next slice; a null slice means the stream has ended. One consumer thread only.
    virtual std::error_code ReadData(std::unique_ptr<ReadoutSlice>& out) = 0;
    // Discards what is queued and drops the arenas; the owner calls it after each readout.
    virtual void Reset() = 0;
};

// What a provider holds of the stream (buffers lent to the USB layer, and received ones until
// they are freed: a vector once read, a receive arena once its last slice is gone, wherever the
// consumer passed it on) before it ends the stream with ENOBUFS: by default a quarter of the
// machine's memory.
std::uint64_t DefaultHoldLimit() noexcept;

}  // namespace velk::sdk::acquisition
