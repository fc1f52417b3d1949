/*
 * Finds boards by their USB ids and hands back an opened one. Both public open functions enumerate
 * afresh, check how many were found and move the first entry into Open, which turns an error code
 * into an exception.
 */
#include "velk/testing/usb_board.hpp"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace velk::testing {

std::unique_ptr<usb::device::UsbContext> MakeUsbContext() {
    thread::ThreadParams params;
    params.name = "UsbEvents";
    return std::make_unique<usb::device::UsbContext>(params);
}

std::vector<usb::device::UsbDevice> EnumerateBoards(usb::device::UsbContext& context) {
    return context.EnumerateDevices(kBoardVendorId, kBoardProductId);
}

namespace {

// Takes the device by value and moves it into shared ownership before opening, so a failed open
// releases it as the exception leaves.
std::shared_ptr<usb::device::UsbDevice> Open(usb::device::UsbDevice found) {
    auto device = std::make_shared<usb::device::UsbDevice>(std::move(found));
    if (const std::error_code ec = device->Open()) throw std::system_error(ec, "open");
    return device;
}

}  // namespace

std::shared_ptr<usb::device::UsbDevice> OpenFirstBoard(usb::device::UsbContext& context) {
    std::vector<usb::device::UsbDevice> devices = EnumerateBoards(context);
    if (devices.empty()) throw std::runtime_error("no emulated board found");
    return Open(std::move(devices.front()));
}

std::shared_ptr<usb::device::UsbDevice> OpenOnlyBoard(usb::device::UsbContext& context) {
    std::vector<usb::device::UsbDevice> devices = EnumerateBoards(context);
    // None and two both throw here, with the count in the message, whereas OpenFirstBoard accepts
    // two.
    if (devices.size() != 1)
        throw std::runtime_error(std::to_string(devices.size()) + " emulated boards found, expected one");
    return Open(std::move(devices.front()));
}

}  // namespace velk::testing
