#pragma once

// Controller pieces of the emulated firmware: the FX3 USB controller itself (RAM 0xA0, identity
// 0xB0, EEPROMs 0xBA/0xBB, version 0xC8, reset 0xE0) and the back-end of the Vorn board (bias,
// chip geometry, FSR, chip ids, frame acquisition, configuration-matrix write), and the pusher of
// monitor update records on the interrupt endpoint.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/emu/firmware/answer.hpp"
#include "velk/emu/firmware/items.hpp"
#include "velk/emu/stream.hpp"

namespace velk::emu {
class Device;
}

namespace velk::emu::firmware {

inline constexpr std::uint8_t kRamRequest = 0xA0;
inline constexpr std::uint8_t kIdRequest = 0xB0;
inline constexpr std::uint8_t kEepromWriteRequest = 0xBA;
inline constexpr std::uint8_t kEepromReadRequest = 0xBB;
inline constexpr std::uint8_t kFx3VersionRequest = 0xC8;
inline constexpr std::uint8_t kResetRequest = 0xE0;

// An I2C EEPROM behind the FX3 (wValue 0..7 selects it, wIndex is the address).
class EepromChip {
public:
    virtual ~EepromChip() = default;
    virtual DeviceError Write(std::uint16_t address, std::span<const std::uint8_t> data) = 0;
    virtual DeviceError Read(std::uint16_t address, std::span<std::uint8_t> data) = 0;
};

// Plain memory of `size` bytes; an access beyond the end is refused "out of range".
class EepromMemory : public EepromChip {
public:
    explicit EepromMemory(std::size_t size = 0x10000) : memory_(size, 0xFF) {}
    std::vector<std::uint8_t> Contents() const;

    DeviceError Write(std::uint16_t address, std::span<const std::uint8_t> data) override;
    DeviceError Read(std::uint16_t address, std::span<std::uint8_t> data) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> memory_;
};

// The FX3 controller. RAM is one region (default the 512 KiB system RAM at 0x40000000; an access
// outside it stalls "out of range"); an absent EEPROM NACKs its address byte. The reset request is
// answered and the device then leaves the bus (after `reset_delay`), or runs the reset action.
class Fx3Controller : public Piece {
public:
    struct VersionInfo {
        std::uint8_t major = 1, minor = 0, patch = 0, build = 0;
    };
    // Runs on an emulator thread after the reset was answered; default: the device leaves the bus.
    using ResetAction = std::function<void(const std::shared_ptr<Device>& device)>;

    explicit Fx3Controller(std::uint32_t ram_base = 0x40000000, std::uint32_t ram_size = 512 * 1024);

    void SetId(std::string id);  // at most 7 characters reach the host
    void SetVersion(VersionInfo version);
    void AttachEeprom(std::uint8_t slot, std::shared_ptr<EepromChip> chip);
    std::vector<std::uint8_t> Ram(std::uint32_t address, std::size_t size) const;
    void SetResetAction(ResetAction action, std::chrono::microseconds delay = std::chrono::milliseconds(2));
    std::uint64_t Resets() const;

    std::vector<std::uint8_t> Requests() const override;
    Answer Handle(const Setup& setup, std::span<std::uint8_t> data) override;

private:
    bool InRam(std::uint32_t address, std::size_t size) const;

    mutable std::mutex mutex_;
    std::uint32_t ram_base_;
    std::vector<std::uint8_t> ram_;
    std::string id_ = "FX3";
    VersionInfo version_;
    std::shared_ptr<EepromChip> eeproms_[8];
    ResetAction reset_action_;
    std::chrono::microseconds reset_delay_{2000};
    std::uint64_t resets_ = 0;
};

inline constexpr std::uint8_t kBiasRequest = 0x10;
inline constexpr std::uint8_t kChipGeometryRequest = 0x15;
inline constexpr std::uint8_t kFsrRequest = 0x16;
inline constexpr std::uint8_t kChipIdRequest = 0x18;
inline constexpr std::uint8_t kSingleFrameRequest = 0x19;
inline constexpr std::uint8_t kConfMatrixBeginRequest = 0x1A;
inline constexpr std::uint8_t kMultiFrameRequest = 0x1B;
inline constexpr std::uint8_t kAcquireAbortRequest = 0x1C;
inline constexpr std::size_t kFsrBytes = 32;
inline constexpr std::size_t kGeometryBytes = 256;

// The Vorn back-end. Chips are numbered 0..count-1 in wIndex bits 8-15 of the per-chip requests;
// another chip is refused "bad index". A bias outside the limits (or not a number) is refused
// "parameters invalid". The acquisition requests only count here; the start of a matrix
// configuration also calls its hook.
class VornBackend : public Piece {
public:
    using Hook = std::function<DeviceError()>;

    explicit VornBackend(std::uint8_t rows = 1, std::uint8_t columns = 1);

    // Chip positions: rows x columns bytes in row-major order (the chip numbers, 1-based by
    // default). The matrix may hold at most 248 entries; larger ones are sent as given.
    void SetGeometry(std::uint32_t rows, std::uint32_t columns, std::vector<std::uint8_t> positions);
    float Bias() const;
    void SetChipId(std::uint8_t chip, std::string id);
    std::vector<std::uint8_t> Fsr(std::uint8_t chip) const;
    void OnConfMatrixBegin(Hook hook);
    std::uint64_t Frames() const;
    std::uint64_t Aborts() const;
    std::uint64_t ConfMatrixBegins() const;

    std::vector<std::uint8_t> Requests() const override;
    Answer Handle(const Setup& setup, std::span<std::uint8_t> data) override;

private:
    struct Chip {
        std::string id;
        std::vector<std::uint8_t> fsr = std::vector<std::uint8_t>(kFsrBytes, 0);
    };
    std::optional<std::size_t> ChipFor(const Setup& setup) const;

    mutable std::mutex mutex_;
    std::uint32_t rows_ = 0, columns_ = 0;
    std::vector<std::uint8_t> positions_;
    std::vector<Chip> chips_;
    float bias_ = 0.0f;
    Limits<float> bias_limits_{-500.0f, 500.0f};
    Hook conf_hook_;
    std::uint64_t frames_ = 0, aborts_ = 0, conf_begins_ = 0;
};

// One monitor update record: uint8 id, uint8 flags (bit 0 available, 1 warning, 2 error), float32
// value, uint32 device time, little-endian, 10 bytes.
struct MonitorRecord {
    std::uint8_t id = 0;
    std::uint8_t flags = 0;
    float value = 0.0f;
    std::uint32_t time = 0;
};
inline constexpr std::size_t kMonitorRecordSize = 10;
std::vector<std::uint8_t> EncodeRecords(std::span<const MonitorRecord> records);

// The source of interrupt IN 0x82: each pushed frame completes one transfer. Records are packed
// into frames of at most `frame_limit` bytes (whole records only).
class MonitorPusher : public QueueSource {
public:
    explicit MonitorPusher(std::size_t frame_limit = 64) : frame_limit_(frame_limit) {}
    // Returns the number of frames queued.
    std::size_t PushRecords(std::span<const MonitorRecord> records);

private:
    std::size_t frame_limit_;
};

}  // namespace velk::emu::firmware
