#pragma once

// The objects behind `Usb.VendorCmd`: wrappers of the named items and of the peripheral and
// controller requests, each holding a share of its device, and the monitor update receiver driven
// from Lua. Results follow the Lua convention: an operation that acts returns an error code, one
// that reads returns the value or the error code.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velk/log.hpp"
#include "velk/lua/bind.hpp"
#include "velk/usb/device/lua_bindings.hpp"
#include "velk/usb/vendor_cmd.hpp"

namespace velk::usb::vendor_cmd::impl {

using ByteSpan = std::span<std::uint8_t>;
template <class T>
using Result = std::variant<T, std::error_code>;

inline constexpr Timeout kDefaultTimeout{10.0};

// The names of one of the device's item lists, read once at construction (id i is the name at
// position i). The device is shared: a wrapper keeps it alive.
template <class Id>
class ItemCollection {
public:
    virtual ~ItemCollection() = default;
    virtual const char* ItemTypeName() const = 0;

    // The first id with exactly this name; an unknown name is logged and gives none.
    std::optional<Id> FindId(std::string_view name) const {
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name) return Id(static_cast<typename Id::value_type>(i));
        const std::string text(name);
        VELK_LOG_ERROR("%s '%s' is not recognized by the device.", ItemTypeName(), text.c_str());
        return std::nullopt;
    }
    const std::vector<std::string>& Names() const noexcept { return names_; }
    UsbDevice& Device() const noexcept { return *device_; }

protected:
    explicit ItemCollection(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {}

    std::shared_ptr<UsbDevice> device_;
    std::vector<std::string> names_;
};

// Each constructor reads the item names with 10 s per request; a failed request throws the text
// "<category>: <message>" (a std::string).
class Commands final : public ItemCollection<command::CmdId> {
public:
    explicit Commands(std::shared_ptr<UsbDevice> device);
    const char* ItemTypeName() const override { return "Command"; }
    std::error_code Invoke(std::string_view name, Timeout timeout) const;
    std::error_code InvokeIn(std::string_view name, ByteSpan data, Timeout timeout) const;
    std::error_code InvokeOut(std::string_view name, ByteSpan data, Timeout timeout) const;
};

class States final : public ItemCollection<state::StateId> {
public:
    explicit States(std::shared_ptr<UsbDevice> device);
    const char* ItemTypeName() const override { return "State"; }
    Result<int> GetValue(std::string_view name, Timeout timeout) const;
    std::error_code SetValue(std::string_view name, int value, Timeout timeout) const;
    std::error_code GetLimits(std::string_view name, velk::range::Range<int>& limits, Timeout timeout) const;
};

class Monitors final : public ItemCollection<monitor::MonitorId> {
public:
    explicit Monitors(std::shared_ptr<UsbDevice> device);
    const char* ItemTypeName() const override { return "Monitor"; }
    Result<float> GetValue(std::string_view name, Timeout timeout) const;
    std::error_code GetRange(std::string_view name, velk::range::Range<float>& range, Timeout timeout) const;
};

class Versions final : public ItemCollection<version::VersionId> {
public:
    explicit Versions(std::shared_ptr<UsbDevice> device);
    const char* ItemTypeName() const override { return "Component"; }
    Result<std::string> GetValue(std::string_view name, Timeout timeout) const;
};

// One SPI controller; construction initialises it (a failure throws like the item wrappers).
class SpiBus {
public:
    SpiBus(std::shared_ptr<UsbDevice> device, std::uint8_t bus);
    std::error_code Reset() const;
    std::error_code SelfTest() const;
    std::error_code Start() const;
    std::error_code Stop() const;
    std::error_code ClearStats() const;
    Result<spi::Stats> GetStats() const;
    std::error_code Transmit(std::uint8_t chip_select, ByteSpan data) const;
    std::error_code Receive(std::uint8_t chip_select, ByteSpan data) const;

private:
    std::shared_ptr<UsbDevice> device_;
    spi::SpiBusId bus_;
};

struct ChipDimensions {
    std::uint16_t rows = 0;
    std::uint16_t columns = 0;
};

using ChipGeometry = Matrix<std::uint8_t>;

// The rows of a geometry (cut to 16 bits) and the bytes of its first row.
ChipDimensions Dimensions(const ChipGeometry& geometry);

// The back-end of the Vorn board.
class Vorn {
public:
    explicit Vorn(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {}
    std::error_code SetBias(float volts) const;
    Result<float> GetBias() const;
    std::error_code GetChipGeometry(ChipGeometry& geometry) const;
    // The view must hold exactly the 32 bytes of a chip's FSR (EINVAL otherwise, nothing is sent).
    std::error_code FsrRead(std::uint8_t chip, ByteSpan fsr) const;
    std::error_code FsrWrite(std::uint8_t chip, ByteSpan fsr) const;
    Result<std::string> GetChipId(std::uint8_t chip) const;
    std::error_code ConfMatrixWrite() const;
    std::error_code AcquireSingle(float argument) const;
    std::error_code AcquireMulti(float argument) const;
    std::error_code AcquireAbort() const;

private:
    std::shared_ptr<UsbDevice> device_;
};

// The board's USB controller.
class Cypress {
public:
    explicit Cypress(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {}
    Result<std::string> GetId(Timeout timeout) const;
    Result<cypress::Version> GetVersion(Timeout timeout) const;
    std::error_code Reset(Timeout timeout) const;
    std::error_code ReadRam(std::uint32_t address, ByteSpan data, Timeout timeout) const;
    std::error_code WriteRam(std::uint32_t address, ByteSpan data, Timeout timeout) const;
    std::error_code ReadEeprom(cypress::EepromDevice eeprom, std::uint16_t address, ByteSpan data,
                               Timeout timeout) const;
    std::error_code WriteEeprom(cypress::EepromDevice eeprom, std::uint16_t address, ByteSpan data,
                                Timeout timeout) const;

private:
    std::shared_ptr<UsbDevice> device_;
};

// The observer of a receiver started from Lua: calls the Lua functions of the observer table.
// Notifications arrive on several threads; each takes the observer's mutex, then the Lua state's
// lock. A notification that would have to wait for the state while its receiver is being stopped
// (or the state closed) gives up: the thread that stops holds the state and waits for it.
class LuaObserver final : public monitor::IValueObserver {
public:
    explicit LuaObserver(std::shared_ptr<velk::lua::bind::StateLock> lock) : lock_(std::move(lock)) {}
    // The Lua functions must have been released (ReleaseCallbacks) by then.
    ~LuaObserver() override;

    // Collects on_avail_change, on_float_update and on_int_update (on the thread that holds the
    // state); throws std::invalid_argument when there is none.
    void InitializeCallbacks(const velk::lua::bind::Table& observer);
    // Drops the Lua functions (on the thread that holds the state); later notifications call none.
    void ReleaseCallbacks();
    // While set, notifications give up instead of waiting for the state.
    void SetStopping(bool stopping);
    // True on a thread that runs one of this observer's callbacks.
    bool InCallback() const noexcept;

    void OnAvailChange(std::string_view name, bool available, std::uint32_t time) override;
    void OnValueUpdate(std::string_view name, monitor::Flags flags, float value, std::uint32_t time) override;
    void OnValueUpdate(std::string_view name, monitor::Flags flags, int value, std::uint32_t time) override;

private:
    template <class... A>
    void Invoke(const char* callback, A&&... args);

    std::unordered_map<const char*, velk::lua::bind::Function> callbacks_;  // used under the state lock only
    std::mutex mutex_;
    std::shared_ptr<velk::lua::bind::StateLock> lock_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> released_{false};
};

// `Usb.VendorCmd.Monitors.UpdateReceiver`. Lives on the thread that holds the Lua state (its
// methods and its destruction run inside Lua). While it exists, scripts cannot close its device.
class UpdateReceiver {
public:
    // Throws std::invalid_argument for a null device or a missing interrupt endpoint.
    UpdateReceiver(std::shared_ptr<UsbDevice> device, std::uint8_t endpoint);
    ~UpdateReceiver();
    UpdateReceiver(const UpdateReceiver&) = delete;
    UpdateReceiver& operator=(const UpdateReceiver&) = delete;

    // The first call's observer table serves every later start.
    std::error_code Start(velk::lua::bind::StateView lua, const velk::lua::bind::Object& observer,
                          const velk::lua::bind::Object& types, double timeout);
    // EPERM when not running; EDEADLK from inside one of its own callbacks.
    std::error_code Stop();
    bool IsRunning() const noexcept { return receiver_.IsRunning(); }

private:
    std::shared_ptr<LuaObserver> observer_;
    velk::usb::device::DeviceInUse in_use_;
    monitor::UpdateReceiver receiver_;
};

// The type table of `start`: key k describes monitor id k - 1. Throws std::invalid_argument.
std::map<std::uint16_t, monitor::TypeInfo> ParseTypeTable(const velk::lua::bind::Object& types);

}  // namespace velk::usb::vendor_cmd::impl
