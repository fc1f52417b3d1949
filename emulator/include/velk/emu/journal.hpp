#pragma once

// The record of everything the host did with an emulated device: every control request (setup
// packet and data stage), every bulk and interrupt transfer, and the usbfs requests that change the
// device's state (configuration, interface claims, alternate settings, clearing a halt, reset).
// An entry is made when the host submits and completed when the device answers or the host
// cancels. Thread-safe; readers get copies. The journal holds at most its limit of entries: when a
// new one would pass it, the oldest half of the limit is dropped (their seq numbers are not
// reused), so a device hosted for long does not grow the process without bound.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "velk/emu/fault.hpp"
#include "velk/emu/reply.hpp"

namespace velk::emu {

enum class EventKind : std::uint8_t {
    Control,           // control transfer on endpoint 0 (asynchronous URB or synchronous ioctl)
    Bulk,              // bulk transfer
    Interrupt,         // interrupt transfer
    SetConfiguration,  // value: configuration (-1 or 0: unconfigured)
    ClaimInterface,    // value: interface number
    ReleaseInterface,  // value: interface number
    SetInterface,      // value: interface number, alternate: its alternate setting
    ClearHalt,         // endpoint: the endpoint
    Reset,             // device reset
};

struct JournalEntry {
    std::uint64_t seq = 0;  // 1, 2, ... in submission order per device
    EventKind kind = EventKind::Control;
    std::uint8_t endpoint = 0;
    Setup setup;                     // Control only
    std::uint32_t requested = 0;     // wLength, or the transfer's buffer length
    std::uint32_t done = 0;          // bytes transferred
    int status = 0;                  // URB status (0, -EPIPE, -ENOENT cancelled, -ESHUTDOWN gone, ...);
                                     // for state requests the ioctl's errno as a negative value
    bool completed = false;          // false while the transfer is pending
    bool cancelled = false;          // the host discarded it
    std::vector<std::uint8_t> data;  // Control: the OUT payload or the IN reply (bytes done)
    int value = 0;
    int alternate = 0;
    std::optional<FaultKind> fault;  // the injected fault that shaped it
    std::chrono::steady_clock::time_point submitted{};
    std::chrono::steady_clock::time_point finished{};

    bool IsTransfer() const noexcept {
        return kind == EventKind::Control || kind == EventKind::Bulk || kind == EventKind::Interrupt;
    }
};

class Journal {
public:
    using Predicate = std::function<bool(const JournalEntry&)>;

    std::vector<JournalEntry> Entries() const;
    std::vector<JournalEntry> Entries(const Predicate& keep) const;
    std::vector<JournalEntry> Controls() const;  // control transfers only
    std::vector<JournalEntry> Transfers(std::uint8_t endpoint) const;
    std::size_t Count(const Predicate& match) const;
    std::size_t Size() const;
    void Clear();

    static constexpr std::size_t kDefaultLimit = std::size_t{1} << 16;
    // At least 2; a smaller journal is trimmed now.
    void SetLimit(std::size_t entries);
    std::size_t Limit() const;

    // Waits (at most `timeout`) until `done` holds for the entries; true when it does.
    bool WaitUntil(const std::function<bool(const std::vector<JournalEntry>&)>& done,
                   std::chrono::milliseconds timeout) const;

    // Emulator side.
    std::uint64_t Add(JournalEntry entry);  // assigns seq; returns it
    void Update(std::uint64_t seq, const std::function<void(JournalEntry&)>& change);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<JournalEntry> entries_;
    std::uint64_t next_seq_ = 1;
    std::uint64_t first_seq_ = 1;  // seq of entries_[0] (Clear drops entries, seq keeps counting)
    std::size_t limit_ = kDefaultLimit;

    void TrimLocked();
};

}  // namespace velk::emu
