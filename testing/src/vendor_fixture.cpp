/*
 * Plugs a board on the emulated bus for each test and opens the SDK side on the first SharedDevice
 * call. Teardown releases the SDK side first, then the board, then the bus.
 */
#include "velk/testing/vendor_fixture.hpp"

#include "velk/testing/usb_board.hpp"

namespace vendortest {
void VendorTest::SetUp() {
    BusTest::SetUp();
    board_ = MakeBoard();
    emu_ = bus().Plug(board_);
}

void VendorTest::TearDown() {
    ReleaseSdk();
    board_.reset();
    emu_.reset();
    BusTest::TearDown();
}

std::shared_ptr<velk::usb::device::UsbDevice> VendorTest::SharedDevice() {
    if (device_) return device_;
    if (!context_) context_ = velk::testing::MakeUsbContext();
    device_ = velk::testing::OpenFirstBoard(*context_);
    // Drops the control transfers recorded during enumeration and opening, so counts start with
    // the test's own requests.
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
    // The device goes before the context it was enumerated from.
    device_.reset();
    context_.reset();
}

}  // namespace vendortest
