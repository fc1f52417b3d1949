#pragma once

// What a readout moved, counted exactly from its start to its end, and kept until the next start.

#include <atomic>
#include <cstdint>

namespace velk::sdk::acquisition {

// Bytes are the raw stream read from the provider: delivered ones were taken into a result (in the
// data-driven modes: into the pipeline), dropped ones were not (refused after a stop, left over at
// the end, not decodable, or in a unit the data callback threw on). Packets are the records of the
// results (decoded pixel hits, frame pixels, bins of the binned modes) and units the results; a
// delivered one was handed to the data callback, which returned; a dropped one was made but not
// handed over, or the callback threw on it. At the end of a readout received = delivered + dropped
// for each of them.
struct AcquisitionCounts {
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_delivered = 0;
    std::uint64_t bytes_dropped = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t packets_delivered = 0;
    std::uint64_t packets_dropped = 0;
    std::uint64_t units_received = 0;
    std::uint64_t units_delivered = 0;
    std::uint64_t units_dropped = 0;

    friend constexpr bool operator==(const AcquisitionCounts&, const AcquisitionCounts&) noexcept = default;
};

// The counters of a module: written by its threads, read at any time.
class CountKeeper {
public:
    void Reset() noexcept;
    void Received(std::uint64_t bytes) noexcept { bytes_received_.fetch_add(bytes, kOrder); }
    void DroppedBytes(std::uint64_t bytes) noexcept { bytes_dropped_.fetch_add(bytes, kOrder); }
    void DeliveredBytes(std::uint64_t bytes) noexcept { bytes_delivered_.fetch_add(bytes, kOrder); }
    // Bytes counted as delivered that turned out not to be.
    void Withdrawn(std::uint64_t bytes) noexcept {
        bytes_delivered_.fetch_sub(bytes, kOrder);
        bytes_dropped_.fetch_add(bytes, kOrder);
    }
    // A unit of `packets` records was made; Delivered or Dropped follows for it.
    void Made(std::uint64_t packets) noexcept {
        units_received_.fetch_add(1, kOrder);
        packets_received_.fetch_add(packets, kOrder);
    }
    void Delivered(std::uint64_t packets) noexcept {
        units_delivered_.fetch_add(1, kOrder);
        packets_delivered_.fetch_add(packets, kOrder);
    }
    void Dropped(std::uint64_t packets) noexcept {
        units_dropped_.fetch_add(1, kOrder);
        packets_dropped_.fetch_add(packets, kOrder);
    }
    AcquisitionCounts Get() const noexcept;
    // One log line with every count.
    void Log(const char* module) const;

private:
    static constexpr std::memory_order kOrder = std::memory_order_relaxed;
    std::atomic<std::uint64_t> bytes_received_{0}, bytes_delivered_{0}, bytes_dropped_{0};
    std::atomic<std::uint64_t> packets_received_{0}, packets_delivered_{0}, packets_dropped_{0};
    std::atomic<std::uint64_t> units_received_{0}, units_delivered_{0}, units_dropped_{0};
};

}  // namespace velk::sdk::acquisition
