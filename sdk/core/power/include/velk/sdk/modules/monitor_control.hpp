#pragma once

// Monitor control: reads the device's monitors on request through the Monitors item set and hands
// the values the device pushes on its interrupt endpoint to callbacks registered per monitor name.
// The board's metadata gives the type of every monitor and the mapping between the device's names
// ("regular" ids) and the names of the legacy C interface ("legacy" ids).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velk/range.hpp"
#include "velk/sdk/device_module.hpp"
#include "velk/usb/vendor_cmd/monitor_receiver.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

namespace velk::sdk {

namespace monitor = velk::usb::vendor_cmd::monitor;

struct MonitorInfo {
    std::string name;
    std::variant<velk::range::Range<unsigned>, velk::range::Range<float>> range;  // Integer, Float
};

struct OnAvailChangedArgs {
    const MonitorInfo* info;
    bool available;
    std::uint32_t timestamp;
};

struct OnValueChangedArgs {
    const MonitorInfo* info;
    monitor::Flags flags;
    std::variant<float, std::uint32_t> value;  // Float monitors, Integer monitors
    std::uint32_t timestamp;
};

class IMonitorControl : public DeviceModule {
public:
    template <typename F>
    struct CbWithData {
        F callback;
        void* user_data = nullptr;
    };
    using AvailCallback = CbWithData<std::function<void(OnAvailChangedArgs, void*)>>;
    using ValueCallback = CbWithData<std::function<void(OnValueChangedArgs, void*)>>;

    using DeviceModule::DeviceModule;

    virtual std::error_code Value(const std::string& id, unsigned& value) = 0;
    virtual std::error_code Value(const std::string& id, float& value) = 0;
    virtual std::error_code Range(const std::string& id, velk::range::Range<unsigned>& range) = 0;
    virtual std::error_code Range(const std::string& id, velk::range::Range<float>& range) = 0;
    virtual std::error_code ValueType(const std::string& id, monitor::ValueType& type) = 0;
    virtual const std::string& RegularToLegacyId(const std::string& id) = 0;
    virtual const std::string& LegacyToRegularId(const std::string& id) = 0;
    virtual const std::vector<std::string>& Ids() = 0;
    virtual std::error_code Start() = 0;
    virtual std::error_code Stop() = 0;
    virtual bool IsRunning() const = 0;
    virtual std::error_code SetCallback(std::string_view id, AvailCallback cb) = 0;
    virtual std::error_code SetCallback(std::string_view id, ValueCallback cb) = 0;
};

// Delivers pushed values to the registered callbacks; called from several threads at once.
class AsyncMonitorObserver : public monitor::IValueObserver {
public:
    struct AsyncMonitorData {
        IMonitorControl::AvailCallback avail;
        IMonitorControl::ValueCallback value;
        MonitorInfo info;
    };

    void OnAvailChange(std::string_view name, bool available, std::uint32_t time) override;
    void OnValueUpdate(std::string_view name, monitor::Flags flags, float value, std::uint32_t time) override;
    void OnValueUpdate(std::string_view name, monitor::Flags flags, int value, std::uint32_t time) override;

    void Set(MonitorInfo info, IMonitorControl::AvailCallback cb);
    void Set(MonitorInfo info, IMonitorControl::ValueCallback cb);

private:
    void Deliver(std::string_view name, monitor::Flags flags, std::variant<float, std::uint32_t> value,
                 std::uint32_t time);

    std::mutex mutex_;
    std::map<std::string, AsyncMonitorData, std::less<>> monitors_;
};

class MonitorControl : public IMonitorControl {
public:
    struct MonMetadata {
        std::unordered_map<std::string, monitor::ValueType> regular_ids_to_types;
        std::unordered_map<std::string, std::string> regular_to_legacy_ids;
        std::unordered_map<std::string, std::string> legacy_to_regular_ids;
    };

    // Throws std::invalid_argument when the device has no such interrupt endpoint.
    MonitorControl(const std::shared_ptr<UsbDevice>& device, std::uint8_t endpoint, Monitors& monitors,
                   const MonMetadata& metadata);
    ~MonitorControl() override;

    const char* Name() const override { return "Synchronous and asynchronous monitor control"; }
    // The float value truncated toward zero (a value outside 0..4294967295 saturates, NaN gives 0).
    std::error_code Value(const std::string& id, unsigned& value) override;
    std::error_code Value(const std::string& id, float& value) override;
    std::error_code Range(const std::string& id, velk::range::Range<unsigned>& range) override;
    std::error_code Range(const std::string& id, velk::range::Range<float>& range) override;
    std::error_code ValueType(const std::string& id, monitor::ValueType& type) override;
    // An id without a counterpart comes back as itself; the reference lives as long as the module.
    const std::string& RegularToLegacyId(const std::string& id) override;
    const std::string& LegacyToRegularId(const std::string& id) override;
    const std::vector<std::string>& Ids() override;
    // Refused (EINVAL, nothing started) when the metadata does not describe exactly the device's
    // monitors.
    std::error_code Start() override;
    std::error_code Stop() override;
    bool IsRunning() const override;
    std::error_code SetCallback(std::string_view id, AvailCallback cb) override;
    std::error_code SetCallback(std::string_view id, ValueCallback cb) override;

private:
    template <typename Cb>
    std::error_code Register(std::string_view id, Cb cb);
    const std::string& Echo(const std::string& id);

    std::unique_ptr<monitor::UpdateReceiver> receiver_;
    std::shared_ptr<AsyncMonitorObserver> observer_;
    MonMetadata metadata_;
    std::mutex echo_mutex_;
    std::set<std::string, std::less<>> echoed_;
};

}  // namespace velk::sdk
