#pragma once

// What the board tests receive on bulk IN 0x81: every completed transfer of a perpetual transfer,
// kept as received, and helpers to compare them with a stream's truth.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "velk/testing/wait.hpp"
#include "velk/usb/device.hpp"

namespace velk::emu::firmware::chips::streamtest {

namespace dev = velk::usb::device;

using Bytes = std::vector<std::uint8_t>;

// The sizes of the transfers that receive the data-driven and the frame-based stream.
inline constexpr std::uint32_t kDdTransfer = 0xF0000;
inline constexpr std::uint32_t kFbTransfer = 0x60400;

// Keeps every completed transfer as received.
class Recorder : public dev::IUsbDataProducer {
public:
    explicit Recorder(std::uint32_t size) : size_(size) {}

    dev::UsbBuffer AllocateBuffer(std::uint32_t) override {
        std::lock_guard lock(mutex_);
        auto buffer = std::make_unique<std::uint8_t[]>(size_);
        std::uint8_t* data = buffer.get();
        lent_[data] = std::move(buffer);
        return {data, size_, 0};
    }
    void BufferReady(dev::UsbBuffer buffer) override {
        {
            std::lock_guard lock(mutex_);
            transfers_.emplace_back(buffer.buffer, buffer.buffer + buffer.actual);
        }
        cv_.notify_all();
    }
    void DiscardBuffer(dev::UsbBuffer buffer) override {
        std::lock_guard lock(mutex_);
        lent_.erase(buffer.buffer);
    }

    std::vector<Bytes> Transfers() const {
        std::lock_guard lock(mutex_);
        return transfers_;
    }
    // Waits (bounded, against a hang only) for `count` transfers.
    bool WaitTransfers(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, velk::testing::kWaitBound, [&] { return transfers_.size() >= count; });
    }
    // The transfers from `first` up to the first short one (included), waiting for them.
    std::vector<Bytes> Unit(std::size_t first) const {
        std::vector<Bytes> unit;
        for (std::size_t i = first;; ++i) {
            if (!WaitTransfers(i + 1)) return unit;
            unit.push_back(Transfers()[i]);
            if (unit.back().size() < size_) return unit;
        }
    }

private:
    const std::uint32_t size_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::map<std::uint8_t*, std::unique_ptr<std::uint8_t[]>> lent_;
    std::vector<Bytes> transfers_;
};

inline Bytes Join(const std::vector<Bytes>& transfers) {
    Bytes all;
    for (const Bytes& t : transfers)
        all.insert(all.end(), t.begin(), t.end());
    return all;
}

inline std::vector<std::size_t> Sizes(const std::vector<Bytes>& transfers) {
    std::vector<std::size_t> sizes;
    for (const Bytes& t : transfers)
        sizes.push_back(t.size());
    return sizes;
}

inline Bytes ToBytes(std::span<const std::byte> bytes) {
    Bytes out(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin(),
                   [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
    return out;
}

}  // namespace velk::emu::firmware::chips::streamtest
