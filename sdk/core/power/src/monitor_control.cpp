/*
 * Serves monitor values in two ways: direct reads through the device's Monitors, and pushed
 * updates passed to registered callbacks. Registration looks up a monitor's type and range once
 * and stores them beside the callback in the observer. Start pairs each device monitor name with
 * its type from the metadata and gives that table and the observer to the receiver. An arriving
 * update is then matched by name in the observer, and its callback runs after the observer's mutex
 * has been released. Registering does not involve the receiver, so it may happen before or after
 * Start.
 */
#include "velk/sdk/modules/monitor_control.hpp"

#include <cmath>

#include <fmt/format.h>

#include "request_timeout.hpp"
#include "velk/log.hpp"

namespace velk::sdk {

namespace {

// The required names are the keys of the id-to-type table, so the metadata alone decides which
// monitors this module asks for.
DeviceModule::ItemSets Requirements(Monitors& monitors, const MonitorControl::MonMetadata& metadata) {
    std::vector<std::string> names;
    names.reserve(metadata.regular_ids_to_types.size());
    for (const auto& [name, type] : metadata.regular_ids_to_types)
        names.push_back(name);
    DeviceModule::ItemSets sets;
    sets.monitors.emplace(std::ref(monitors), std::move(names));
    return sets;
}

void LogFailure(const std::string& what, const std::error_code& ec) {
    VELK_LOG_ERROR("%s - %s: %s.", what.c_str(), ec.category().name(), ec.message().c_str());
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Observer

void AsyncMonitorObserver::Set(MonitorInfo info, IMonitorControl::AvailCallback cb) {
    std::lock_guard lock(mutex_);
    // The name must be read as the key before info is moved from below. An existing entry is
    // reused, so a second value callback replaces the first while an availability callback of the
    // same monitor stays.
    AsyncMonitorData& data = monitors_[info.name];
    data.avail = std::move(cb);
    data.info = std::move(info);
}

void AsyncMonitorObserver::Set(MonitorInfo info, IMonitorControl::ValueCallback cb) {
    std::lock_guard lock(mutex_);
    AsyncMonitorData& data = monitors_[info.name];
    data.value = std::move(cb);
    data.info = std::move(info);
}

void AsyncMonitorObserver::Deliver(std::string_view name, monitor::Flags flags,
                                   std::variant<float, std::uint32_t> value, std::uint32_t time) {
    // Callback and info are copied under the lock and used after it is released. Calling with the
    // mutex held would deadlock a callback that registers another one, and the copy keeps the
    // running callback alive if its entry is replaced meanwhile.
    IMonitorControl::ValueCallback cb;
    MonitorInfo info;
    {
        std::lock_guard lock(mutex_);
        const auto it = monitors_.find(name);
        // An update for a monitor with no entry, or with just an availability callback, is dropped
        // silently.
        if (it == monitors_.end() || !it->second.value.callback) return;
        cb = it->second.value;
        info = it->second.info;
    }
    // The info pointer refers to the local copy, so a callback must not keep it after returning.
    cb.callback(OnValueChangedArgs{&info, flags, value, time}, cb.user_data);
}

void AsyncMonitorObserver::OnValueUpdate(std::string_view name, monitor::Flags flags, float value, std::uint32_t time) {
    Deliver(name, flags, value, time);
}

void AsyncMonitorObserver::OnValueUpdate(std::string_view name, monitor::Flags flags, int value, std::uint32_t time) {
    // A negative reading wraps modulo 2^32: -1 is delivered as 4294967295.
    Deliver(name, flags, static_cast<std::uint32_t>(value), time);
}

void AsyncMonitorObserver::OnAvailChange(std::string_view name, bool available, std::uint32_t time) {
    // Same copy-then-call scheme as Deliver, so this callback may register others too.
    IMonitorControl::AvailCallback cb;
    MonitorInfo info;
    {
        std::lock_guard lock(mutex_);
        const auto it = monitors_.find(name);
        if (it == monitors_.end() || !it->second.avail.callback) return;
        cb = it->second.avail;
        info = it->second.info;
    }
    cb.callback(OnAvailChangedArgs{&info, available, time}, cb.user_data);
}

// ------------------------------------------------------------------------------------------------
// Module

MonitorControl::MonitorControl(const std::shared_ptr<UsbDevice>& device, std::uint8_t endpoint, Monitors& monitors,
                               const MonMetadata& metadata)
    : IMonitorControl(Requirements(monitors, metadata), false),
      receiver_(std::make_unique<monitor::UpdateReceiver>(device, endpoint)),
      observer_(std::make_shared<AsyncMonitorObserver>()),
      metadata_(metadata) {}

MonitorControl::~MonitorControl() {
    if (!receiver_->IsRunning()) return;
    // A destructor cannot return the error, so a failed stop is just logged.
    if (const std::error_code ec = receiver_->Stop())
        VELK_LOG_ERROR("Failed to stop monitor update receiver - %s: %s.", ec.category().name(), ec.message().c_str());
}

std::error_code MonitorControl::Value(const std::string& id, unsigned& value) {
    float reading = 0.0f;
    if (const std::error_code ec = GetMonitors()->GetValue(id, reading)) return ec;
    // Truncated toward zero through 64 bits; the low 32 bits are the value. Readings the 64-bit
    // conversion cannot hold saturate instead of being undefined.
    std::int64_t wide = 0;
    // NaN compares false with both bounds and would reach the cast, so it is tested first. The
    // bound 9.2e18 lies just under 2^63 (about 9.223e18), so whatever passes both tests fits 64
    // bits.
    if (std::isnan(reading))
        wide = 0;
    else if (reading >= 9.2e18f)
        wide = INT64_MAX;
    else if (reading <= -9.2e18f)
        wide = INT64_MIN;
    else
        wide = static_cast<std::int64_t>(reading);
    // A reading of -1.5 becomes -1 and so 4294967295, and 4294967296.0 becomes 0. Saturated
    // readings give 4294967295 at the top and 0 at the bottom.
    value = static_cast<unsigned>(static_cast<std::uint64_t>(wide) & 0xFFFFFFFFu);
    return {};
}

std::error_code MonitorControl::Value(const std::string& id, float& value) {
    return GetMonitors()->GetValue(id, value);
}

std::error_code MonitorControl::Range(const std::string& id, velk::range::Range<unsigned>& range) {
    return GetMonitors()->GetRange(id, range);
}

std::error_code MonitorControl::Range(const std::string& id, velk::range::Range<float>& range) {
    return GetMonitors()->GetRange(id, range);
}

// Answers from the metadata without asking the device. On an unknown id the output is left
// unchanged.
std::error_code MonitorControl::ValueType(const std::string& id, monitor::ValueType& type) {
    const auto it = metadata_.regular_ids_to_types.find(id);
    if (it == metadata_.regular_ids_to_types.end()) {
        VELK_LOG_ERROR("Monitor with id \"%s\" has not been recognized.", id.c_str());
        return std::make_error_code(std::errc::invalid_argument);
    }
    type = it->second;
    return {};
}

// Gives back a reference that does not depend on the argument, which may be a temporary. A known
// id yields the key in the table, an unknown one a copy kept in echoed_. For a repeated id, insert
// returns the element already there.
const std::string& MonitorControl::Echo(const std::string& id) {
    const auto known = metadata_.regular_ids_to_types.find(id);
    if (known != metadata_.regular_ids_to_types.end()) return known->first;
    std::lock_guard lock(echo_mutex_);
    return *echoed_.insert(id).first;
}

const std::string& MonitorControl::RegularToLegacyId(const std::string& id) {
    const auto it = metadata_.regular_to_legacy_ids.find(id);
    if (it != metadata_.regular_to_legacy_ids.end()) return it->second;
    VELK_LOG_DEBUG(
        "\"Regular monitor ID\"->\"legacy monitor ID\" conversion not possible,using regular monitor ID instead.");
    return Echo(id);
}

const std::string& MonitorControl::LegacyToRegularId(const std::string& id) {
    const auto it = metadata_.legacy_to_regular_ids.find(id);
    if (it != metadata_.legacy_to_regular_ids.end()) return it->second;
    VELK_LOG_DEBUG(
        "\"Legacy monitor ID\"->\"regular monitor ID\" conversion not possible,using legacy monitor ID instead.");
    return Echo(id);
}

const std::vector<std::string>& MonitorControl::Ids() { return GetMonitors()->Names(); }

std::error_code MonitorControl::Start() {
    const std::vector<std::string>& ids = Ids();
    // Equal counts together with the lookup of each name below catch both a missing record and a
    // renamed one.
    if (ids.size() != metadata_.regular_ids_to_types.size()) {
        VELK_LOG_ERROR(
            "BUG: Number of monitors does not match number of records inside of \"id -> type\" table "
            "(%zu != %zu)",
            metadata_.regular_ids_to_types.size(), ids.size());
        return std::make_error_code(std::errc::invalid_argument);
    }
    std::map<std::uint16_t, monitor::TypeInfo> types;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto it = metadata_.regular_ids_to_types.find(ids[i]);
        if (it == metadata_.regular_ids_to_types.end()) {
            VELK_LOG_ERROR("BUG: Monitor '%s' of the device has no record inside of \"id -> type\" table.",
                           ids[i].c_str());
            return std::make_error_code(std::errc::invalid_argument);
        }
        // The key is the position of the name in Ids(), so that list must not be sorted or
        // filtered before this loop.
        types.emplace(static_cast<std::uint16_t>(i), monitor::TypeInfo(ids[i], it->second));
    }
    return receiver_->Start(observer_, types, kTimeout);
}

std::error_code MonitorControl::Stop() { return receiver_->Stop(); }

bool MonitorControl::IsRunning() const { return receiver_->IsRunning(); }

// Shared by both callback kinds; the type of cb selects the observer's Set overload. Any failure
// returns before Set, so an earlier registration stays in force.
template <typename Cb>
std::error_code MonitorControl::Register(std::string_view id, Cb cb) {
    const std::string name(id);
    monitor::ValueType type{};
    if (const std::error_code ec = ValueType(name, type)) {
        LogFailure(fmt::format("Failed to retrieve the type of monitor {}", name), ec);
        return ec;
    }
    // The unsigned range is a placeholder, replaced below by one of the type that matches the
    // monitor.
    MonitorInfo info{name, velk::range::Range<unsigned>()};
    std::error_code ec;
    if (type == monitor::ValueType::Float) {
        velk::range::Range<float> range;
        ec = Range(name, range);
        info.range = range;
    } else {
        velk::range::Range<unsigned> range;
        ec = Range(name, range);
        info.range = range;
    }
    if (ec) {
        LogFailure(fmt::format("Failed to retrieve the range of monitor {}", name), ec);
        return ec;
    }
    observer_->Set(std::move(info), std::move(cb));
    return {};
}

std::error_code MonitorControl::SetCallback(std::string_view id, AvailCallback cb) {
    return Register(id, std::move(cb));
}
std::error_code MonitorControl::SetCallback(std::string_view id, ValueCallback cb) {
    return Register(id, std::move(cb));
}

}  // namespace velk::sdk
