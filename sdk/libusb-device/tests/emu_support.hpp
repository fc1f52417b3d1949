#pragma once

// Emulator-backed fixture: a bus with the default board, the SDK's own USB context on top of it,
// and a producer that keeps a ledger of the buffers it lends to perpetual transfers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support.hpp"
#include "velk/emu/bus.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/device.hpp"
#include "velk/usb/error.hpp"

namespace usbtest {

namespace dev = velk::usb::device;

inline constexpr std::uint16_t kVendor = 0x1209;
inline constexpr std::uint16_t kProduct = 0xAD0E;

// Waits (bounded) until the condition holds; the bound only keeps a failing test from hanging.
using velk::testing::WaitFor;

// The error code of a failed transfer.
inline std::error_code TransferError(velk::usb::error::TransferErrCode code) {
    return velk::usb::error::make_error_code(code);
}

class UsbEmuTest : public velk::emu::BusTest {
protected:
    // First member: sees the library's lines from before SetUp to after TearDown, prints them if the test failed.
    velk::testing::FailureLog failure_log_;

    void TearDown() override;

    // The SDK context; created on first use (after the devices were plugged).
    dev::UsbContext& Context();
    // Enumerates the boards and opens the first one.
    dev::UsbDevice& OpenFirst();
    void ReleaseSdk();  // closes the devices and releases the context

    template <typename T>
    T& Endpoint(dev::UsbDevice& device, std::uint8_t address) {
        for (auto& ep : device.GetEndpoints()) {
            if (auto* e = std::get_if<T>(&ep); e != nullptr && e->GetAddress() == address) return *e;
        }
        throw std::runtime_error("no such endpoint");
    }

    std::unique_ptr<dev::UsbContext> context_;
    std::vector<dev::UsbDevice> devices_;
};

// Lends buffers of its own and checks that every buffer comes back exactly once.
class LedgerProducer : public dev::IUsbDataProducer {
public:
    // `limit`: buffers handed out before AllocateBuffer answers with none (0: no limit).
    explicit LedgerProducer(std::size_t buffer_size, std::size_t limit = 0, bool keep_data = false);

    dev::UsbBuffer AllocateBuffer(std::uint32_t size) override;
    void BufferReady(dev::UsbBuffer buffer) override;
    void DiscardBuffer(dev::UsbBuffer buffer) override;

    std::size_t Allocated() const;
    std::size_t Ready() const;
    std::size_t Discarded() const;
    std::size_t Outstanding() const;  // lent and not yet discarded
    bool Balanced() const;            // nothing outstanding, nothing discarded twice or unknown
    std::uint64_t ReadyBytes() const;
    std::vector<std::uint32_t> ReadySizes() const;
    std::vector<std::uint8_t> Data() const;  // every delivered byte in order (keep_data)
    // Called from BufferReady (on the completion thread) after the ledger entry.
    void OnReady(std::function<void(const dev::UsbBuffer&)> fn);
    bool WaitReady(std::size_t count, std::chrono::milliseconds bound = velk::testing::kWaitBound) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::size_t buffer_size_;
    std::size_t limit_;
    bool keep_data_;
    std::vector<std::unique_ptr<std::uint8_t[]>> storage_;
    std::set<std::uint8_t*> outstanding_;
    std::size_t allocated_ = 0, ready_ = 0, discarded_ = 0, bad_discards_ = 0;
    std::uint64_t ready_bytes_ = 0;
    std::vector<std::uint32_t> ready_sizes_;
    std::vector<std::uint8_t> data_;
    std::function<void(const dev::UsbBuffer&)> on_ready_;
};

}  // namespace usbtest
