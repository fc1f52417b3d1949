#pragma once

// The setup packet of a control request and the answer of the emulated firmware to a request or a
// transfer.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velk::emu {

struct Setup {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    enum class Type : std::uint8_t { Standard = 0, Class = 1, Vendor = 2, Reserved = 3 };
    enum class Recipient : std::uint8_t { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

    bool IsIn() const noexcept { return (bmRequestType & 0x80) != 0; }
    Type RequestType() const noexcept { return static_cast<Type>((bmRequestType >> 5) & 3); }
    Recipient RequestRecipient() const noexcept { return static_cast<Recipient>(bmRequestType & 3); }

    // The 8 bytes as they travel (little endian).
    static Setup FromBytes(const std::uint8_t* bytes) noexcept {
        Setup s;
        s.bmRequestType = bytes[0];
        s.bRequest = bytes[1];
        s.wValue = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
        s.wIndex = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
        s.wLength = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
        return s;
    }
    void ToBytes(std::uint8_t* bytes) const noexcept {
        bytes[0] = bmRequestType;
        bytes[1] = bRequest;
        bytes[2] = static_cast<std::uint8_t>(wValue);
        bytes[3] = static_cast<std::uint8_t>(wValue >> 8);
        bytes[4] = static_cast<std::uint8_t>(wIndex);
        bytes[5] = static_cast<std::uint8_t>(wIndex >> 8);
        bytes[6] = static_cast<std::uint8_t>(wLength);
        bytes[7] = static_cast<std::uint8_t>(wLength >> 8);
    }
    friend bool operator==(const Setup&, const Setup&) = default;
};

// How the device answers one control request or one transfer (one URB):
// - Ack(n): n bytes of the data stage were transferred (IN: filled into the buffer; OUT: taken);
//   an IN transfer with fewer bytes than asked for ends with a short packet.
// - Nak(): nothing now; the request or transfer stays pending until the endpoint is woken up
//   (Model::Wake / InSource::Wake) or the host cancels it.
// - Stall(): the endpoint stalls (a bulk or interrupt endpoint is halted until the host clears it).
// - Error(status): the transfer fails with this URB status (negative errno: -EPROTO, -EILSEQ and
//   -ETIME are "failed" to libusb, -EOVERFLOW an overflow).
// After(d) lets the completion come d later; the callback itself must never wait.
struct Reply {
    enum class Kind : std::uint8_t { Ack, Nak, Status };

    Kind kind = Kind::Ack;
    int status = 0;          // URB status for Kind::Status (negative errno)
    std::size_t length = 0;  // bytes transferred for Kind::Ack
    std::chrono::microseconds delay{0};

    static Reply Ack(std::size_t length = 0) { return Reply{Kind::Ack, 0, length, {}}; }
    static Reply Nak() { return Reply{Kind::Nak, 0, 0, {}}; }
    static Reply Stall() { return Reply{Kind::Status, -EPIPE, 0, {}}; }
    static Reply Error(int urb_status = -EPROTO) { return Reply{Kind::Status, urb_status, 0, {}}; }

    Reply& After(std::chrono::microseconds d) {
        delay = d;
        return *this;
    }
    bool IsAck() const noexcept { return kind == Kind::Ack; }
    bool IsNak() const noexcept { return kind == Kind::Nak; }
    bool IsStall() const noexcept { return kind == Kind::Status && status == -EPIPE; }
};

}  // namespace velk::emu
