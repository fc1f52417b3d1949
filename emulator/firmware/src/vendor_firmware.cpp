/*
 * Dispatches vendor control requests to attached pieces by request number and remembers the last
 * error for the host to fetch. A request is counted, clears the old error, goes to the hook if one
 * is set, and reaches its piece only when the hook gives no answer. The mutex guards the tables
 * and the error but is released while the hook or piece runs. The wire helpers read and write
 * little-endian fields and tolerate buffers that are too short.
 */
#include "velk/emu/firmware/vendor_firmware.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "velk/emu/bus.hpp"

namespace velk::emu::firmware {

namespace wire {
// Low byte first, so 0x1234 becomes 34 12; bytes that fall past the end are dropped.
void PutU16(std::span<std::uint8_t> out, std::size_t offset, std::uint16_t value) {
    for (std::size_t i = 0; i < 2; ++i)
        if (offset + i < out.size()) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void PutU32(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        if (offset + i < out.size()) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void PutI32(std::span<std::uint8_t> out, std::size_t offset, std::int32_t value) {
    PutU32(out, offset, static_cast<std::uint32_t>(value));
}
void PutF32(std::span<std::uint8_t> out, std::size_t offset, float value) {
    PutU32(out, offset, std::bit_cast<std::uint32_t>(value));
}
// Pads the field with zeros. With terminate the last byte is zeroed even if text filled it: "ABCD"
// in a field of 4 keeps "ABC".
void PutText(std::span<std::uint8_t> out, std::size_t offset, std::string_view text, std::size_t field,
             bool terminate) {
    for (std::size_t i = 0; i < field && offset + i < out.size(); ++i)
        out[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
    if (terminate && field > 0 && offset + field - 1 < out.size()) out[offset + field - 1] = 0;
}
// Absent bytes count as zero, so callers that care about the length must check it first.
std::uint32_t GetU32(std::span<const std::uint8_t> in, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        if (offset + i < in.size()) v |= static_cast<std::uint32_t>(in[offset + i]) << (8 * i);
    return v;
}
std::int32_t GetI32(std::span<const std::uint8_t> in, std::size_t offset) {
    return static_cast<std::int32_t>(GetU32(in, offset));
}
float GetF32(std::span<const std::uint8_t> in, std::size_t offset) { return std::bit_cast<float>(GetU32(in, offset)); }
}  // namespace wire

VendorFirmware::VendorFirmware(DeviceSpec spec) : Model(std::move(spec)) {}

void VendorFirmware::Attach(std::shared_ptr<Piece> piece) {
    if (!piece) throw std::invalid_argument("VendorFirmware::Attach: null piece");
    std::lock_guard lock(mutex_);
    // All numbers are checked before one is stored, so a throw leaves the table unchanged.
    // kErrorRequest is reserved because OnVendorRequest answers it itself.
    for (const std::uint8_t request : piece->Requests()) {
        if (request == kErrorRequest || pieces_.contains(request))
            throw std::logic_error("VendorFirmware::Attach: request " + std::to_string(request) + " is served already");
    }
    for (const std::uint8_t request : piece->Requests())
        pieces_[request] = piece;
}

std::shared_ptr<Piece> VendorFirmware::PieceFor(std::uint8_t request) const {
    std::lock_guard lock(mutex_);
    auto it = pieces_.find(request);
    return it == pieces_.end() ? nullptr : it->second;
}

void VendorFirmware::SetHook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

DeviceError VendorFirmware::LastError() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

void VendorFirmware::SetLastError(DeviceError error) {
    std::lock_guard lock(mutex_);
    last_error_ = error;
}

std::uint64_t VendorFirmware::RequestCount(std::uint8_t request) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(request);
    return it == counts_.end() ? 0 : it->second;
}

Reply VendorFirmware::OnVendorRequest(const Setup& setup, std::span<std::uint8_t> data) {
    std::shared_ptr<Piece> piece;
    Hook hook;
    {
        std::lock_guard lock(mutex_);
        ++counts_[setup.bRequest];
        if (setup.bRequest == kErrorRequest) {
            if (!setup.IsIn()) return Reply::Stall();
            // Reading the error does not clear it; the next request of another kind does.
            const auto bytes = last_error_.Bytes();
            const std::size_t n = wire::Served(data, bytes.size());
            std::memcpy(data.data(), bytes.data(), n);
            return Reply::Ack(n);
        }
        last_error_ = {};
        if (auto it = pieces_.find(setup.bRequest); it != pieces_.end()) piece = it->second;
        // Piece and hook are copied out so that they run without the mutex and may call back into
        // this object, and stay alive if replaced meanwhile.
        hook = hook_;
    }
    std::optional<Answer> answer;
    if (hook) answer = hook(setup, data);
    if (!answer) {
        answer = piece ? piece->Handle(setup, data) : Answer::Refuse(DeviceError::Firmware(status::kNotSupported));
    }
    // Written only on failure, so an error set through SetLastError during the request survives a
    // successful answer.
    if (answer->error.IsError()) {
        std::lock_guard lock(mutex_);
        last_error_ = answer->error;
    }
    Reply reply = answer->reply;
    // An OUT request that is answered takes its whole data stage.
    if (reply.IsAck() && !setup.IsIn()) reply.length = data.size();
    if (reply.IsAck() && setup.IsIn() && reply.length > data.size()) reply.length = data.size();
    // Runs last, without the mutex, and only while the device is plugged in.
    if (answer->after) {
        if (std::shared_ptr<Device> device = PluggedDevice()) answer->after(device);
    }
    return reply;
}

}  // namespace velk::emu::firmware
