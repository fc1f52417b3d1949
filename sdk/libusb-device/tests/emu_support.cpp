/*
 * Supplies tests with a USB context built on first use, the devices enumerated from it, and a
 * buffer producer that records each loan and return. A test opens a board through OpenFirst and
 * hands a LedgerProducer to a perpetual transfer, which borrows, delivers and discards buffers
 * while the test reads the counters. One mutex guards the whole ledger because those calls can
 * come from different threads.
 */
#include "emu_support.hpp"

#include <algorithm>
#include <cstring>

namespace usbtest {

void UsbEmuTest::TearDown() {
    ReleaseSdk();
    velk::emu::BusTest::TearDown();
}

dev::UsbContext& UsbEmuTest::Context() {
    if (!context_) {
        velk::thread::ThreadParams params;
        params.name = "UsbEvents";
        context_ = std::make_unique<dev::UsbContext>(params);
    }
    return *context_;
}

dev::UsbDevice& UsbEmuTest::OpenFirst() {
    devices_ = Context().EnumerateDevices(kVendor, kProduct);
    if (devices_.empty()) throw std::runtime_error("no emulated board found");
    if (const std::error_code ec = devices_.front().Open()) throw std::system_error(ec, "open");
    return devices_.front();
}

void UsbEmuTest::ReleaseSdk() {
    // Devices go before the context they were enumerated from. A later Context() call builds a new
    // one, so a test may release and reopen several times.
    devices_.clear();
    context_.reset();
}

LedgerProducer::LedgerProducer(std::size_t buffer_size, std::size_t limit, bool keep_data)
    : buffer_size_(buffer_size), limit_(limit), keep_data_(keep_data) {}

dev::UsbBuffer LedgerProducer::AllocateBuffer(std::uint32_t size) {
    std::lock_guard lock(mutex_);
    if (limit_ != 0 && allocated_ >= limit_) return {};
    const std::size_t n = std::max<std::size_t>(size, buffer_size_);
    // Storage is kept for the producer's lifetime, so an address is not reused and a second
    // discard of it cannot pass for a newer loan.
    storage_.push_back(std::make_unique<std::uint8_t[]>(n));
    std::uint8_t* p = storage_.back().get();
    outstanding_.insert(p);
    ++allocated_;
    return dev::UsbBuffer{p, static_cast<std::uint32_t>(n), 0};
}

void LedgerProducer::BufferReady(dev::UsbBuffer buffer) {
    std::function<void(const dev::UsbBuffer&)> fn;
    {
        std::lock_guard lock(mutex_);
        ++ready_;
        ready_bytes_ += buffer.actual;
        ready_sizes_.push_back(buffer.actual);
        if (keep_data_) data_.insert(data_.end(), buffer.buffer, buffer.buffer + buffer.actual);
        // The callback is copied under the lock but run after it, so it may query the ledger or
        // throw without holding the mutex.
        fn = on_ready_;
    }
    cv_.notify_all();
    if (fn) fn(buffer);
}

void LedgerProducer::DiscardBuffer(dev::UsbBuffer buffer) {
    std::lock_guard lock(mutex_);
    ++discarded_;
    // Erasing yields 0 for an unknown pointer or one already returned. Delivery alone does not end
    // a loan.
    if (outstanding_.erase(buffer.buffer) != 1) ++bad_discards_;
}

std::size_t LedgerProducer::Allocated() const {
    std::lock_guard lock(mutex_);
    return allocated_;
}
std::size_t LedgerProducer::Ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}
std::size_t LedgerProducer::Discarded() const {
    std::lock_guard lock(mutex_);
    return discarded_;
}
std::size_t LedgerProducer::Outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_.size();
}
bool LedgerProducer::Balanced() const {
    std::lock_guard lock(mutex_);
    return outstanding_.empty() && bad_discards_ == 0 && discarded_ == allocated_;
}
std::uint64_t LedgerProducer::ReadyBytes() const {
    std::lock_guard lock(mutex_);
    return ready_bytes_;
}
std::vector<std::uint32_t> LedgerProducer::ReadySizes() const {
    std::lock_guard lock(mutex_);
    return ready_sizes_;
}
std::vector<std::uint8_t> LedgerProducer::Data() const {
    std::lock_guard lock(mutex_);
    return data_;
}
void LedgerProducer::OnReady(std::function<void(const dev::UsbBuffer&)> fn) {
    std::lock_guard lock(mutex_);
    on_ready_ = std::move(fn);
}
bool LedgerProducer::WaitReady(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return ready_ >= count; });
}

}  // namespace usbtest
