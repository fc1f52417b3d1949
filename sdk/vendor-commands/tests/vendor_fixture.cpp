/*
 * Plugs a fresh emulated board into the bus for each test and opens the SDK's device on it when a
 * test first asks. Opening ends by clearing the journal, so the counts the tests check leave out
 * enumeration. Those counts come from the recorded control transfers, narrowed to vendor requests,
 * of which bRequest 0 is the error read.
 */
#include "vendor_fixture.hpp"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vendortest {
void VendorTest::SetUp() {
    BusTest::SetUp();
    board_ = MakeBoard();
    emu_ = bus().Plug(board_);
}

void VendorTest::TearDown() {
    // The SDK lets go of its device before the board behind it is dropped.
    ReleaseSdk();
    board_.reset();
    emu_.reset();
    BusTest::TearDown();
}

std::shared_ptr<velk::usb::device::UsbDevice> VendorTest::SharedDevice() {
    if (device_) return device_;
    if (!context_) {
        velk::thread::ThreadParams params;
        params.name = "UsbEvents";
        context_ = std::make_unique<velk::usb::device::UsbContext>(params);
    }
    auto devices = context_->EnumerateDevices(0x1209, 0xAD0E);
    if (devices.empty()) throw std::runtime_error("no emulated board found");
    device_ = std::make_shared<velk::usb::device::UsbDevice>(std::move(devices.front()));
    if (const std::error_code ec = device_->Open()) throw std::system_error(ec, "open");
    ClearJournal();
    return device_;
}

std::vector<velk::emu::JournalEntry> VendorTest::VendorRequests() const {
    std::vector<velk::emu::JournalEntry> out;
    for (auto& e : Controls())
        if (e.setup.RequestType() == velk::emu::Setup::Type::Vendor) out.push_back(std::move(e));
    return out;
}

std::size_t VendorTest::ErrorReads() const {
    std::size_t n = 0;
    for (const auto& e : VendorRequests())
        if (e.setup.bRequest == 0x00) ++n;
    return n;
}

void VendorTest::ReleaseSdk() {
    // The device goes before the context that enumerated it.
    device_.reset();
    context_.reset();
}

}  // namespace vendortest
