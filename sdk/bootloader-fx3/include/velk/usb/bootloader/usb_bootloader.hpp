#pragma once

// Host side of the FX3 controller's USB boot loader: detection, version and identification, the
// download of a boot image into the controller's RAM with read-back verification, and the jump to
// the image's entry address. All requests use the RAM request 0xA0 (address: wValue bits 0-15,
// wIndex bits 16-31).

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "velk/usb/bootloader/firmware_image.hpp"
#include "velk/usb/device/usb_device.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

namespace velk::usb::bootloader {

using velk::usb::device::UsbDevice;

// A value or the error that prevented it.
template <typename T>
class Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}     // NOLINT: implicit by design
    Expected(std::error_code error) : state_(std::in_place_index<1>, error) {}  // NOLINT

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    // The error; empty when a value is held.
    std::error_code error() const noexcept { return has_value() ? std::error_code() : std::get<1>(state_); }

private:
    std::variant<T, std::error_code> state_;
};

struct BootloaderInfo {
    velk::usb::vendor_cmd::cypress::Version version;
    std::string id;  // the controller's identification text, at most 7 characters
};

// A client bound to one device whose controller runs the boot loader. Closes the device when it
// goes, if the device is still open then.
class UsbBootloader {
public:
    // Asks whether the boot loader answers (a 1-byte RAM read at address 0); its failure is the
    // error, and the device is then taken not to be in boot-loader mode. The device should be
    // open; a closed one is opened first (an open failure is returned, and a device opened here
    // is closed again when the boot loader does not answer).
    static Expected<UsbBootloader> TryFromDevice(UsbDevice& device);

    UsbBootloader(UsbBootloader&& other) noexcept
        : device_(std::exchange(other.device_, nullptr)), entry_(other.entry_) {}
    UsbBootloader& operator=(UsbBootloader&&) = delete;
    UsbBootloader(const UsbBootloader&) = delete;
    UsbBootloader& operator=(const UsbBootloader&) = delete;
    ~UsbBootloader();

    // Version, then identification text (10 s each); the first failure is returned.
    std::error_code GetInfo(BootloaderInfo& info);
    // Writes and verifies every section; on success the image's entry address is kept for
    // SwitchToApp. A failure leaves the entry address unchanged.
    std::error_code DownloadAppImage(const FirmwareImage& image);
    // Makes the controller start the code at the entry address.
    std::error_code SwitchToApp();

    std::uint32_t EntryAddress() const noexcept { return entry_; }

private:
    explicit UsbBootloader(UsbDevice& device) noexcept : device_(&device) {}

    UsbDevice* device_;  // null once moved from
    std::uint32_t entry_ = 0;
};

namespace cmd {

// A 1-byte RAM read at address 0: success means the boot loader answers.
std::error_code CheckBootloader(UsbDevice& device);
// A RAM read request without data at `address`: the boot loader starts the code there.
std::error_code JumpToAddress(UsbDevice& device, std::uint32_t address);
// Writes the section's data at its address in pieces of the control endpoint's maximum packet
// size; a failed piece is retried with doubling waits from 0.1 ms until 0.1 s have been waited.
std::error_code WriteSectionRam(UsbDevice& device, const ImageSection& section);
// Reads `data.size()` bytes from `address` on in pieces of the control endpoint's maximum packet
// size; the first failure ends the call.
std::error_code ReadSectionRam(UsbDevice& device, std::uint32_t address, std::span<std::uint8_t> data);

}  // namespace cmd

namespace impl {

// Writes each section of the image, reads it back and compares; stops at the first failure
// ("bootloader" DataMismatch for a read-back that differs).
std::error_code DownloadToRam(UsbDevice& device, const FirmwareImage& image);

}  // namespace impl

}  // namespace velk::usb::bootloader
