#pragma once

// Faults injected into an emulated device, per control request, per endpoint or per usbfs ioctl.
//
//   dev->AddFault(Fault::Stall().OnRequest({.bRequest = 0x05}).Once());
//   dev->AddFault(Fault::Timeout(100).OnEndpoint(0x81).Skip(4).Once());  // 5th transfer on 0x81
//   dev->AddFault(Fault::IoctlError(EBUSY).OnIoctl(USBDEVFS_CLAIMINTERFACE));
//
// A fault is looked up when a request or transfer is submitted: the first fault (in the order they
// were added) whose target matches and that still has uses left shapes it. Skip(n) lets the first n
// matches pass unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "velk/emu/reply.hpp"

namespace velk::emu {

enum class FaultKind : std::uint8_t {
    Stall,        // the request or transfer stalls (a bulk/interrupt endpoint is halted)
    ShortReply,   // at most `bytes` of the data stage are transferred
    Timeout,      // never answered until the host cancels it; `bytes` arrive before (IN)
    ErrorStatus,  // ends with URB status `status` (e.g. -EPROTO: "failed", -EOVERFLOW)
    Delay,        // answered normally, `delay` later
    Unplug,       // the device is unplugged (after `delay`) while the transfer is pending
    IoctlError,   // the ioctl (or the submission of the transfer) fails with errno `error`
};

// Control requests a fault applies to; an empty field matches anything.
struct RequestMatch {
    std::optional<std::uint8_t> bmRequestType = std::nullopt;
    std::optional<std::uint8_t> bRequest = std::nullopt;
    std::optional<std::uint16_t> wValue = std::nullopt;
    std::optional<std::uint16_t> wIndex = std::nullopt;

    bool Matches(const Setup& setup) const noexcept {
        return (!bmRequestType || *bmRequestType == setup.bmRequestType) &&
               (!bRequest || *bRequest == setup.bRequest) && (!wValue || *wValue == setup.wValue) &&
               (!wIndex || *wIndex == setup.wIndex);
    }
};

struct Fault {
    enum class Target : std::uint8_t { Request, Endpoint, Ioctl };
    static constexpr unsigned kForever = std::numeric_limits<unsigned>::max();

    FaultKind kind = FaultKind::Stall;
    std::size_t bytes = 0;               // ShortReply, Timeout
    int status = -EPROTO;                // ErrorStatus
    int error = EIO;                     // IoctlError
    std::chrono::microseconds delay{0};  // Delay, Unplug

    Target target = Target::Request;
    RequestMatch request;       // Target::Request (default: every control request)
    std::uint8_t endpoint = 0;  // Target::Endpoint
    unsigned long ioctl = 0;    // Target::Ioctl (a USBDEVFS_* request code)
    unsigned skip = 0;          // matches to let pass first
    unsigned count = 1;         // uses; kForever: always

    static Fault Stall() { return Make(FaultKind::Stall); }
    static Fault ShortReply(std::size_t max_bytes) {
        Fault f = Make(FaultKind::ShortReply);
        f.bytes = max_bytes;
        return f;
    }
    static Fault Timeout(std::size_t bytes_before = 0) {
        Fault f = Make(FaultKind::Timeout);
        f.bytes = bytes_before;
        return f;
    }
    static Fault ErrorStatus(int urb_status = -EPROTO) {
        Fault f = Make(FaultKind::ErrorStatus);
        f.status = urb_status;
        return f;
    }
    static Fault Delay(std::chrono::microseconds d) {
        Fault f = Make(FaultKind::Delay);
        f.delay = d;
        return f;
    }
    static Fault Unplug(std::chrono::microseconds after = std::chrono::microseconds{0}) {
        Fault f = Make(FaultKind::Unplug);
        f.delay = after;
        return f;
    }
    static Fault IoctlError(int errno_value) {
        Fault f = Make(FaultKind::IoctlError);
        f.error = errno_value;
        return f;
    }

    Fault& OnRequest(RequestMatch match) {
        target = Target::Request;
        request = match;
        return *this;
    }
    Fault& OnEndpoint(std::uint8_t address) {
        target = Target::Endpoint;
        endpoint = address;
        return *this;
    }
    Fault& OnIoctl(unsigned long request_code) {
        target = Target::Ioctl;
        ioctl = request_code;
        return *this;
    }
    Fault& Once() {
        count = 1;
        return *this;
    }
    Fault& Times(unsigned n) {
        count = n;
        return *this;
    }
    Fault& Always() {
        count = kForever;
        return *this;
    }
    Fault& Skip(unsigned n) {
        skip = n;
        return *this;
    }

private:
    static Fault Make(FaultKind k) {
        Fault f;
        f.kind = k;
        return f;
    }
};

using FaultId = std::uint64_t;

}  // namespace velk::emu
