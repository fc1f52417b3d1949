/*
 * Loads a firmware image into a device's RAM over USB control requests and starts it.
 * TryFromDevice opens the device if needed and probes it, DownloadAppImage writes each section and
 * reads it back for comparison, and SwitchToApp jumps to the entry address kept from that
 * download. RAM transfers are cut into pieces of endpoint 0's packet size; writes are retried with
 * growing delays, reads are not. Errors travel up as std::error_code, and the first one ends the
 * operation.
 */
#include "velk/usb/bootloader/usb_bootloader.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "velk/log.hpp"
#include "velk/usb/bootloader/error.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"

namespace velk::usb::bootloader {

namespace {

namespace cypress = velk::usb::vendor_cmd::cypress;
using cypress::RamAddr;

// Applies to each single request, not to a whole section or download.
constexpr std::chrono::duration<double> kTimeout{10.0};
constexpr double kFirstRetryDelay = 0.0001;  // seconds
constexpr double kRetryBudget = 0.1;         // seconds waited before a piece is given up

const char* Category(const std::error_code& ec) { return ec.category().name(); }

// Pieces are as large as endpoint 0's packets. A device without a usable endpoint 0 cannot be
// written piecewise.
std::error_code PieceSize(UsbDevice& device, std::size_t& size) {
    if (!device.IsOpen()) return std::make_error_code(std::errc::not_connected);
    size = device.ControlEndpoint().GetMaxPktSize();
    // With a size of 0 the transfer loops, which advance by this value, would never reach their
    // end.
    if (size == 0) {
        VELK_LOG_ERROR("Control endpoint reports a maximum packet size of 0, cannot transfer RAM contents.");
        return std::make_error_code(std::errc::protocol_error);
    }
    return {};
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Requests

namespace cmd {

// Only the success of the read counts; the byte itself is dropped.
std::error_code CheckBootloader(UsbDevice& device) {
    std::uint8_t byte = 0;
    return cypress::ReadRam(device, RamAddr(0), std::span(&byte, 1), kTimeout);
}

// A RAM read with an empty buffer: no data is wanted, the address alone carries the jump target.
std::error_code JumpToAddress(UsbDevice& device, std::uint32_t address) {
    return cypress::ReadRam(device, RamAddr(address), {}, kTimeout);
}

std::error_code WriteSectionRam(UsbDevice& device, const ImageSection& section) {
    // An empty section succeeds even if the device is closed, since PieceSize is not asked.
    if (section.data.empty()) return {};
    std::size_t piece = 0;
    if (const std::error_code ec = PieceSize(device, piece)) return ec;

    // With 512-byte pieces, 1100 bytes at 0x40003000 go out as 512 at 0x40003000, 512 at
    // 0x40003200 and 76 at 0x40003400.
    for (std::size_t offset = 0; offset < section.data.size(); offset += piece) {
        const auto address = static_cast<std::uint32_t>(section.address + offset);
        const std::size_t n = std::min(piece, section.data.size() - offset);
        // The request only reads the bytes; the span's type is shared with the IN direction.
        const std::span<std::uint8_t> bytes(const_cast<std::uint8_t*>(section.data.data() + offset), n);
        // Delay and total start afresh for each piece, so earlier trouble does not shorten the
        // retries of a later one.
        double delay = kFirstRetryDelay;
        double total = 0.0;
        for (;;) {
            const std::error_code ec = cypress::WriteRam(device, RamAddr(address), bytes, kTimeout);
            if (!ec) break;
            VELK_LOG_INFO("Write to RAM at address 0x%08X failed: %s, will retry in %.1e seconds.", address,
                          ec.message().c_str(), delay);
            // sleep_for resumes an interrupted sleep with the remaining time.
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            total += delay;
            delay *= 2.0;
            // Only the sleeps count towards the budget, not the time spent in the writes. The
            // delays 0.0001, 0.0002, 0.0004 and so on add up to 0.0511 s after nine failures and
            // 0.1023 s after ten, so the tenth failure ends the piece.
            if (total >= kRetryBudget) {
                VELK_LOG_ERROR("Failed to write RAM at address 0x%08X: %s, retries exhausted.", address,
                               ec.message().c_str());
                return ec;
            }
        }
    }
    return {};
}

std::error_code ReadSectionRam(UsbDevice& device, std::uint32_t address, std::span<std::uint8_t> data) {
    if (data.empty()) return {};
    std::size_t piece = 0;
    if (const std::error_code ec = PieceSize(device, piece)) return ec;
    for (std::size_t offset = 0; offset < data.size(); offset += piece) {
        const std::size_t n = std::min(piece, data.size() - offset);
        const auto at = static_cast<std::uint32_t>(address + offset);
        // The first failed read ends the transfer; pieces before it have already been stored in
        // data.
        if (const std::error_code ec = cypress::ReadRam(device, RamAddr(at), data.subspan(offset, n), kTimeout))
            return ec;
    }
    return {};
}

}  // namespace cmd

// ------------------------------------------------------------------------------------------------
// Download

namespace impl {

// Each section is written and verified before the next one starts, so a failure leaves the earlier
// sections in the device's RAM.
std::error_code DownloadToRam(UsbDevice& device, const FirmwareImage& image) {
    const std::vector<ImageSection> sections = image.Sections();
    for (std::size_t n = 0; n < sections.size(); ++n) {
        const ImageSection& section = sections[n];
        VELK_LOG_INFO("Downloading firmware image section n.%zu (address: 0x%08x, size: %zu).", n, section.address,
                      section.data.size());
        if (const std::error_code ec = cmd::WriteSectionRam(device, section)) {
            VELK_LOG_ERROR("Failed to write firmware image section n.%zu to address 0x%x.", n, section.address);
            return ec;
        }

        VELK_LOG_INFO("Verifying firmware image section n.%zu", n);
        std::vector<std::uint8_t> readback(section.data.size(), 0);
        if (const std::error_code ec = cmd::ReadSectionRam(device, section.address, readback)) {
            VELK_LOG_ERROR("Failed to read firmware image section n.%zu from address 0x%x.", n, section.address);
            return ec;
        }

        bool equal = true;
        if (readback.size() != section.data.size()) {
            VELK_LOG_ERROR("Data length mismatch (%zu != %zu).", section.data.size(), readback.size());
            equal = false;
        } else {
            // The three-iterator form of std::mismatch needs readback to be at least as long as
            // the section, which the branch above ensures. Both iterators stop at the first
            // difference and may be dereferenced only if the end was not reached.
            const auto [image_it, read_it] = std::mismatch(section.data.begin(), section.data.end(), readback.begin());
            if (image_it != section.data.end()) {
                VELK_LOG_ERROR("Data mismatch (0x%02x != 0x%02x) at offset %zu.", *image_it, *read_it,
                               static_cast<std::size_t>(image_it - section.data.begin()));
                equal = false;
            }
        }
        if (!equal) {
            VELK_LOG_ERROR("Content verification of section n.%zu failed.", n);
            return make_error_code(error::BootloaderErrCode::DataMismatch);
        }
        VELK_LOG_INFO("Firmware image section n.%zu - OK.", n);
    }
    return {};
}

}  // namespace impl

// ------------------------------------------------------------------------------------------------
// Client

Expected<UsbBootloader> UsbBootloader::TryFromDevice(UsbDevice& device) {
    // Remembers who opened the device: if the probe fails, a device the caller had already opened
    // stays open.
    bool opened_here = false;
    if (!device.IsOpen()) {
        if (const std::error_code ec = device.Open()) {
            VELK_LOG_ERROR("Failed to open the device - %s: %s.", Category(ec), ec.message().c_str());
            return ec;
        }
        opened_here = true;
    }
    if (const std::error_code ec = cmd::CheckBootloader(device)) {
        // The result of Close is dropped so that the caller gets the error of the probe.
        if (opened_here) (void)device.Close();
        return ec;
    }
    return UsbBootloader(device);
}

UsbBootloader::~UsbBootloader() {
    // There is nothing to close without a device or when it is already closed. Otherwise it is
    // closed here, even if it was open before TryFromDevice.
    if (device_ == nullptr || !device_->IsOpen()) return;
    // A device that left the bus may fail to close; that is reported, not fatal.
    if (const std::error_code ec = device_->Close())
        VELK_LOG_ERROR("Failed to close the device - %s: %s.", Category(ec), ec.message().c_str());
}

std::error_code UsbBootloader::GetInfo(BootloaderInfo& info) {
    // If the version request fails, the identifier is not requested and info.id keeps its old
    // value.
    if (const std::error_code ec = cypress::GetVersion(*device_, info.version, kTimeout)) return ec;
    return cypress::GetId(*device_, info.id, kTimeout);
}

std::error_code UsbBootloader::DownloadAppImage(const FirmwareImage& image) {
    if (const std::error_code ec = impl::DownloadToRam(*device_, image)) return ec;
    // Stored only after every section has been verified, so a failed download leaves the previous
    // entry address in place.
    entry_ = image.Entry();
    return {};
}

// Needs a successful DownloadAppImage first, because that call sets the entry address used here.
std::error_code UsbBootloader::SwitchToApp() {
    VELK_LOG_INFO("Switching to application, entrypoint: 0x%08X.", entry_);
    return cmd::JumpToAddress(*device_, entry_);
}

}  // namespace velk::usb::bootloader
