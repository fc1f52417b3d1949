/*
 * Answers vendor control requests for an emulated USB controller and a backend of chips, and packs
 * monitor records into frames to push. Each Handle takes the object's mutex, picks a case by
 * bRequest, checks direction, index or size as that case needs, then moves bytes between the
 * transfer buffer and the stored state. Setters and getters share that same mutex, so state can be
 * prepared or inspected while requests are being served. Calls to an EEPROM chip or a hook are
 * made after the mutex is released.
 */
#include "velk/emu/firmware/controllers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "firmware_refusal.hpp"
#include "velk/emu/bus.hpp"

namespace velk::emu::firmware {
namespace {}  // namespace

// ------------------------------------------------------------------------------------------------
// EEPROM

std::vector<std::uint8_t> EepromMemory::Contents() const {
    std::lock_guard lock(mutex_);
    return memory_;
}

DeviceError EepromMemory::Write(std::uint16_t address, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // The sum is computed as size_t, so a high 16-bit address cannot wrap round to a small one.
    // With 256 bytes of memory, 6 bytes at address 250 fit and 7 are refused as a whole, with
    // nothing written.
    if (address + data.size() > memory_.size()) return DeviceError::Firmware(status::kOutOfRange);
    std::copy(data.begin(), data.end(), memory_.begin() + address);
    return {};
}

DeviceError EepromMemory::Read(std::uint16_t address, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (address + data.size() > memory_.size()) return DeviceError::Firmware(status::kOutOfRange);
    std::copy_n(memory_.begin() + address, data.size(), data.begin());
    return {};
}

// ------------------------------------------------------------------------------------------------
// Fx3Controller

Fx3Controller::Fx3Controller(std::uint32_t ram_base, std::uint32_t ram_size) : ram_base_(ram_base), ram_(ram_size, 0) {}

void Fx3Controller::SetId(std::string id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
}

void Fx3Controller::SetVersion(VersionInfo version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

void Fx3Controller::AttachEeprom(std::uint8_t slot, std::shared_ptr<EepromChip> chip) {
    std::lock_guard lock(mutex_);
    // Slots from 8 up are silently ignored. Attaching a null chip empties the slot, and later
    // requests to it are then answered with an address NACK.
    if (slot < 8) eeproms_[slot] = std::move(chip);
}

// Takes no lock itself; both callers already hold mutex_. The end is computed in 64 bits, so
// address 0xFFFFFFFF with size 2 is rejected instead of wrapping to 1. Callers rely on a true
// result before they subtract ram_base_, which would otherwise underflow.
bool Fx3Controller::InRam(std::uint32_t address, std::size_t size) const {
    return address >= ram_base_ && static_cast<std::uint64_t>(address) + size <= ram_base_ + std::uint64_t{ram_.size()};
}

std::vector<std::uint8_t> Fx3Controller::Ram(std::uint32_t address, std::size_t size) const {
    std::lock_guard lock(mutex_);
    // A range outside RAM gives an empty vector, the same result as asking for zero bytes.
    if (!InRam(address, size)) return {};
    const auto begin = ram_.begin() + (address - ram_base_);
    return {begin, begin + static_cast<std::ptrdiff_t>(size)};
}

void Fx3Controller::SetResetAction(ResetAction action, std::chrono::microseconds delay) {
    std::lock_guard lock(mutex_);
    reset_action_ = std::move(action);
    reset_delay_ = delay;
}

std::uint64_t Fx3Controller::Resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

std::vector<std::uint8_t> Fx3Controller::Requests() const {
    // Keep this list in step with the switch in Handle, where a code without a case is refused as
    // not supported.
    return {kRamRequest, kIdRequest, kEepromWriteRequest, kEepromReadRequest, kFx3VersionRequest, kResetRequest};
}

Answer Fx3Controller::Handle(const Setup& setup, std::span<std::uint8_t> data) {
    std::unique_lock lock(mutex_);
    const bool in = setup.IsIn();
    switch (setup.bRequest) {
        case kRamRequest: {
            // The 32-bit address travels in two halves: wIndex 0x4000 with wValue 0x0100 means
            // 0x40000100. The cast comes before the shift so that the high half is not shifted
            // into the sign bit of an int.
            const std::uint32_t address = static_cast<std::uint32_t>(setup.wIndex) << 16 | setup.wValue;
            if (!InRam(address, data.size())) return Firmware(status::kOutOfRange);
            const auto at = ram_.begin() + (address - ram_base_);
            if (in)
                std::copy_n(at, data.size(), data.begin());
            else
                std::copy(data.begin(), data.end(), at);
            return Answer::Done(data.size());
        }
        case kIdRequest:
            if (!in) return Firmware(status::kInvalidParameter);
            wire::PutText(data, 0, id_, 8);
            return Answer::Done(wire::Served(data, 8));
        case kFx3VersionRequest: {
            if (!in) return Firmware(status::kInvalidParameter);
            const std::uint8_t bytes[8] = {version_.major, 0, version_.minor, 0, version_.patch, 0, version_.build, 0};
            const std::size_t n = wire::Served(data, 8);
            std::memcpy(data.data(), bytes, n);
            return Answer::Done(n);
        }
        case kEepromWriteRequest:
        case kEepromReadRequest: {
            // The two codes share one path, so the direction must agree with the code: a read has
            // to be IN and a write OUT.
            if (in != (setup.bRequest == kEepromReadRequest)) return Firmware(status::kInvalidParameter);
            if (setup.wValue >= 8) return Firmware(status::kBadIndex);
            // Copying the shared_ptr keeps the chip alive after the unlock, even if AttachEeprom
            // replaces the slot during the transfer. It also lets the chip do its work, including
            // any locking of its own, without holding up this controller.
            std::shared_ptr<EepromChip> chip = eeproms_[setup.wValue];
            lock.unlock();
            if (!chip) return Answer::Refuse(DeviceError::I2c(status::kI2cAddressNack));
            const DeviceError e = in ? chip->Read(setup.wIndex, data) : chip->Write(setup.wIndex, data);
            if (e.IsError()) return Answer::Refuse(e);
            return Answer::Done(data.size());
        }
        case kResetRequest: {
            if (!in) return Firmware(status::kInvalidParameter);
            // Counted when the request is accepted, whether or not the callback below ever runs.
            ++resets_;
            Answer answer = Answer::Done();
            ResetAction action = reset_action_;
            const auto delay = reset_delay_;
            // Action and delay are captured by value, so the callback needs neither this
            // controller nor its mutex, and a later SetResetAction does not alter an answer
            // already given. The delay matters only when no action is set.
            answer.after = [action, delay](const std::shared_ptr<Device>& device) {
                if (action)
                    action(device);
                else
                    device->RequestUnplug(delay);
            };
            return answer;
        }
        default: return Firmware(status::kNotSupported);
    }
}

// ------------------------------------------------------------------------------------------------
// VornBackend

VornBackend::VornBackend(std::uint8_t rows, std::uint8_t columns) {
    std::vector<std::uint8_t> positions(static_cast<std::size_t>(rows) * columns);
    // Positions count from 1 in index order, so a 2 by 3 grid gets 1 to 6.
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = static_cast<std::uint8_t>(i + 1);
    SetGeometry(rows, columns, std::move(positions));
}

void VornBackend::SetGeometry(std::uint32_t rows, std::uint32_t columns, std::vector<std::uint8_t> positions) {
    std::lock_guard lock(mutex_);
    rows_ = rows;
    columns_ = columns;
    positions_ = std::move(positions);
    // The product is taken in 64 bits and capped before it sizes chips_. A 16 by 16 grid gives 248
    // chips, while rows_ and columns_ still report 16 each.
    const std::uint64_t count = std::min<std::uint64_t>(std::uint64_t{rows} * columns, 248);
    chips_.resize(static_cast<std::size_t>(count));
    // Resizing keeps the surviving chips with their ids and data, so only chips with an empty id
    // receive a default such as W0000_A0.
    for (std::size_t i = 0; i < chips_.size(); ++i)
        if (chips_[i].id.empty()) chips_[i].id = "W0000_A" + std::to_string(i);
}

float VornBackend::Bias() const {
    std::lock_guard lock(mutex_);
    return bias_;
}

void VornBackend::SetChipId(std::uint8_t chip, std::string id) {
    std::lock_guard lock(mutex_);
    if (chip < chips_.size()) chips_[chip].id = std::move(id);
}

std::vector<std::uint8_t> VornBackend::Fsr(std::uint8_t chip) const {
    std::lock_guard lock(mutex_);
    return chip < chips_.size() ? chips_[chip].fsr : std::vector<std::uint8_t>{};
}

void VornBackend::OnConfMatrixBegin(Hook hook) {
    std::lock_guard lock(mutex_);
    conf_hook_ = std::move(hook);
}
std::uint64_t VornBackend::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}
std::uint64_t VornBackend::Aborts() const {
    std::lock_guard lock(mutex_);
    return aborts_;
}
std::uint64_t VornBackend::ConfMatrixBegins() const {
    std::lock_guard lock(mutex_);
    return conf_begins_;
}

std::vector<std::uint8_t> VornBackend::Requests() const {
    return {kBiasRequest,        kChipGeometryRequest,    kFsrRequest,        kChipIdRequest,
            kSingleFrameRequest, kConfMatrixBeginRequest, kMultiFrameRequest, kAcquireAbortRequest};
}

// The chip number sits in the high byte of wIndex and the low byte must be zero: 0x0300 selects
// chip 3, while 0x0301 selects none. The caller must hold mutex_, since chips_ can be resized.
std::optional<std::size_t> VornBackend::ChipFor(const Setup& setup) const {
    const std::size_t chip = setup.wIndex >> 8;
    if ((setup.wIndex & 0xFF) != 0 || chip >= chips_.size()) return std::nullopt;
    return chip;
}

Answer VornBackend::Handle(const Setup& setup, std::span<std::uint8_t> data) {
    std::unique_lock lock(mutex_);
    const bool in = setup.IsIn();
    switch (setup.bRequest) {
        case kBiasRequest: {
            if (in) {
                wire::PutF32(data, 0, bias_);
                return Answer::Done(wire::Served(data, 4));
            }
            if (data.size() != 4) return Firmware(status::kBadSize);
            const float v = wire::GetF32(data, 0);
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused too. Both limits are themselves accepted, and a refused value leaves bias_
            // unchanged.
            if (!(v >= bias_limits_.min && v <= bias_limits_.max)) return Firmware(status::kInvalidParameter);
            bias_ = v;
            return Answer::Done(4);
        }
        case kChipGeometryRequest: {
            if (!in) return Firmware(status::kInvalidParameter);
            // Starts zeroed, so positions that were not supplied read as 0. Those beyond the fixed
            // reply size are left out.
            std::vector<std::uint8_t> reply(kGeometryBytes, 0);
            wire::PutU32(reply, 0, rows_);
            wire::PutU32(reply, 4, columns_);
            for (std::size_t i = 0; i < positions_.size() && 8 + i < reply.size(); ++i)
                reply[8 + i] = positions_[i];
            const std::size_t n = wire::Served(data, reply.size());
            std::memcpy(data.data(), reply.data(), n);
            return Answer::Done(n);
        }
        case kFsrRequest: {
            const auto chip = ChipFor(setup);
            if (!chip) return Firmware(status::kBadIndex);
            // The exact size is required in both directions, so a write always leaves the stored
            // block at kFsrBytes and a later read fills the whole buffer.
            if (data.size() != kFsrBytes) return Firmware(status::kBadSize);
            if (in)
                std::copy(chips_[*chip].fsr.begin(), chips_[*chip].fsr.end(), data.begin());
            else
                chips_[*chip].fsr.assign(data.begin(), data.end());
            return Answer::Done(kFsrBytes);
        }
        case kChipIdRequest: {
            if (!in) return Firmware(status::kInvalidParameter);
            const auto chip = ChipFor(setup);
            if (!chip) return Firmware(status::kBadIndex);
            wire::PutText(data, 0, chips_[*chip].id, kTextSize);
            return Answer::Done(wire::Served(data, kTextSize));
        }
        case kSingleFrameRequest:
        case kMultiFrameRequest: {
            if (in) return Firmware(status::kInvalidParameter);
            if (data.size() != 4) return Firmware(status::kBadSize);
            // The four payload bytes are required but not interpreted; both frame requests feed
            // the same counter.
            ++frames_;
            return Answer::Done(4);
        }
        case kConfMatrixBeginRequest:
        case kAcquireAbortRequest: {
            if (in) return Firmware(status::kInvalidParameter);
            if (setup.bRequest == kAcquireAbortRequest) {
                ++aborts_;
                return Answer::Done();
            }
            // Counted before the hook runs, so a begin that the hook refuses is still included.
            ++conf_begins_;
            // The hook is copied and the lock dropped before the call, so it may use this
            // backend's own methods, such as Frames or SetChipId, without deadlock. An error it
            // returns becomes the refusal sent to the host.
            Hook hook = conf_hook_;
            lock.unlock();
            if (hook)
                if (const DeviceError e = hook(); e.IsError()) return Answer::Refuse(e);
            return Answer::Done();
        }
        default: return Firmware(status::kNotSupported);
    }
}

// ------------------------------------------------------------------------------------------------
// Monitor records

std::vector<std::uint8_t> EncodeRecords(std::span<const MonitorRecord> records) {
    std::vector<std::uint8_t> bytes(records.size() * kMonitorRecordSize, 0);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Within a record, id is at offset 0, flags at 1, value at 2 and time at 6. The fields are
        // packed without padding, so they are written byte-wise at offsets, not by copying the
        // struct.
        const std::size_t at = i * kMonitorRecordSize;
        bytes[at] = records[i].id;
        bytes[at + 1] = records[i].flags;
        wire::PutF32(bytes, at + 2, records[i].value);
        wire::PutU32(bytes, at + 6, records[i].time);
    }
    return bytes;
}

std::size_t MonitorPusher::PushRecords(std::span<const MonitorRecord> records) {
    // The division rounds down so that no record is split across frames. The minimum of 1 keeps
    // the loop advancing when the limit is smaller than a record. If 6 records fit, 14 records go
    // out as 6, 6 and 2, and the result is 3; an empty span pushes nothing and returns 0.
    const std::size_t per_frame = std::max<std::size_t>(1, frame_limit_ / kMonitorRecordSize);
    std::size_t frames = 0;
    for (std::size_t i = 0; i < records.size(); i += per_frame) {
        Push(EncodeRecords(records.subspan(i, std::min(per_frame, records.size() - i))));
        ++frames;
    }
    return frames;
}

}  // namespace velk::emu::firmware
