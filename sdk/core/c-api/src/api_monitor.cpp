// The monitors of the opened device and the host's callbacks for their pushed updates.

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <variant>

#include "api_utils.hpp"
#include "velk/sdk/modules/monitor_control.hpp"
#include "velksdk/internal/devices.h"
#include "velksdk/monitor.h"

namespace velk::sdk {

namespace {

// Answers the C calls on monitors through the device's first IMonitorControl module and forwards
// its pushed updates to callbacks of the host. Queries turn an index into a name from Ids() and
// ask the module by that name. Setting a callback gives the module a forwarder that shares a
// Registration; when called, the forwarder builds the C records and runs the host's function
// through Deliver and Registration::Run. A process-wide Registrations table knows the live
// registration for each module, name and kind, so that SetMonitorCallback can revoke the old one
// after the new one is in place.
IMonitorControl* RequireMonitors(const SdkDevice& device) {
    IMonitorControl* monitors = device.FirstModule<IMonitorControl>();
    if (monitors == nullptr) VELK_LOG_ERROR("Device doesn't have a synchronous monitors module.");
    return monitors;
}

// The name at the index; an index at or past the end throws std::out_of_range (the call frame
// gives -14 with its text as the last error).
const std::string& NameAt(IMonitorControl& monitors, std::size_t index) { return monitors.Ids().at(index); }

// The alternative held by the range decides the type, so `type` and the filled member of `range`
// agree. The forwarders use this because their MonitorInfo carries the range; GetMonitorInfo has
// to ask the module instead.
void FillTypeAndRange(velksdk_mon_info& info, const MonitorInfo& source) {
    if (const auto* range = std::get_if<velk::range::Range<unsigned>>(&source.range)) {
        info.type = VELKSDK_MON_INT;
        info.range.i = velksdk_mon_range_int{range->Min(), range->Max()};
    } else {
        const auto& floats = std::get<velk::range::Range<float>>(source.range);
        info.type = VELKSDK_MON_FLOAT;
        info.range.f = velksdk_mon_range_float{floats.Min(), floats.Max()};
    }
}

// One registration of a host callback. A delivery runs the host's function only while the
// registration is live; revoking it waits for the deliveries under way, except one on the revoking
// thread itself (a callback that registers a callback for its own monitor).
class Registration {
public:
    template <typename F>
    void Run(F&& f) {
        {
            // The test and the count belong under one lock. Either Revoke comes later and finds
            // this delivery in in_flight_, or it came first and the delivery is dropped. With a
            // gap between them, Revoke could return just before the host's function starts.
            std::lock_guard lock(mutex_);
            if (revoked_) return;
            ++in_flight_;
        }
        // Notes on this thread that it is inside this registration; Revoke counts these entries to
        // avoid waiting for itself.
        running_.push_back(this);
        // Undoes the counting in its destructor, so also when f throws. Without that, one
        // exception would leave in_flight_ too high and a later Revoke waiting forever.
        struct Done {
            Registration& self;
            ~Done() {
                // Deliveries nested on one thread end in reverse order, so the last entry is the
                // one pushed by this Run.
                self.running_.pop_back();
                {
                    std::lock_guard lock(self.mutex_);
                    --self.in_flight_;
                }
                self.done_.notify_all();
            }
        } done{*this};
        // Runs without mutex_ held: the host's function may set a callback for its own monitor,
        // which leads to Revoke on this same object, and locking a std::mutex twice on one thread
        // is not allowed.
        f();
    }

    // Final: revoked_ is not reset, and a new callback gets a new Registration. On return no
    // delivery is running on another thread and none can start.
    void Revoke() {
        std::unique_lock lock(mutex_);
        revoked_ = true;
        // The deliveries this thread is itself inside, 0 for a call from outside a callback. They
        // cannot end before Revoke returns, so waiting for them would be a deadlock.
        const auto mine = static_cast<int>(std::count(running_.begin(), running_.end(), this));
        // With one delivery here and one on another thread, in_flight_ is 2 and `mine` 1, so the
        // wait ends when the other one finishes. `mine` stays right meanwhile because this thread
        // is blocked here.
        done_.wait(lock, [&] { return in_flight_ <= mine; });
    }

private:
    // One list per thread, used as a stack and touched by its own thread alone, so it needs no
    // lock. The pointers are only compared, not followed.
    static thread_local std::vector<const Registration*> running_;
    // Guards revoked_ and in_flight_.
    std::mutex mutex_;
    std::condition_variable done_;
    bool revoked_ = false;
    int in_flight_ = 0;
};

thread_local std::vector<const Registration*> Registration::running_;

// Part of the key, so replacing a monitor's value callback leaves its availability callback live,
// and the other way round.
enum class CallbackKind { Availability, Value };

// The live registration of each monitor's callbacks, by module, name and kind. The forwarders own
// the registrations: an entry expires when the module dropped its callback.
class Registrations {
public:
    // Makes `next` the live registration and revokes the one it replaces.
    void Replace(const IMonitorControl* module, const std::string& name, CallbackKind kind,
                 const std::shared_ptr<Registration>& next) {
        // Declared outside the block so that it outlives the lock. Revoking under mutex_ could
        // deadlock: the delivery waited for may itself be setting a callback and need this mutex.
        std::shared_ptr<Registration> previous;
        {
            std::lock_guard lock(mutex_);
            // Must come before the slot is taken: a new slot holds an empty weak_ptr, which counts
            // as expired, so erasing afterwards would remove it and leave the reference dangling.
            std::erase_if(live_, [](const auto& entry) { return entry.second.expired(); });
            std::weak_ptr<Registration>& slot = live_[Key(module, name, kind)];
            // Null when nothing was set before or when the old registration is already gone with
            // its last forwarder; then there is nothing to revoke.
            previous = slot.lock();
            slot = next;
        }
        if (previous) previous->Revoke();
    }

private:
    using Key = std::tuple<const IMonitorControl*, std::string, CallbackKind>;
    // Guards live_ and is released before the wait in Revoke.
    std::mutex mutex_;
    std::map<Key, std::weak_ptr<Registration>> live_;
};

// One table for the whole process, built on first use; the module pointer in the key keeps the
// monitors of different devices apart.
Registrations& LiveRegistrations() {
    static Registrations registrations;
    return registrations;
}

// Runs a forwarder's work; nothing escapes to the delivery thread.
template <typename F>
void Deliver(Registration& registration, F&& f) noexcept {
    try {
        // Also catches what building the records throws, such as a value of the wrong type. The
        // registration has already been counted down when a handler below runs.
        registration.Run(std::forward<F>(f));
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("Exception thrown during value change notification: '%s'.", e.what());
    } catch (...) {
        VELK_LOG_ERROR("Unknown exception thrown during value change notification.");
    }
}

// Copies of a forwarder share one registration, so a single Revoke silences them together.
struct ForwardAvailChanged {
    velksdk_mon_on_avail_changed_fn fn;
    std::shared_ptr<Registration> registration;

    void operator()(OnAvailChangedArgs args, void* user) const {
        // Capturing by reference is fine because Deliver runs the lambda before it returns.
        Deliver(*registration, [&] {
            // The record lives on this stack and its name points into args.info, so the host must
            // copy whatever it wants to keep after its function returns.
            velksdk_mon_info info{};
            info.name = args.info->name.c_str();
            FillTypeAndRange(info, *args.info);
            const velksdk_mon_on_avail_changed_args out{&info, args.available, args.timestamp};
            fn(&out, user);
        });
    }
};

struct ForwardValueChanged {
    velksdk_mon_on_value_changed_fn fn;
    std::shared_ptr<Registration> registration;

    void operator()(OnValueChangedArgs args, void* user) const {
        Deliver(*registration, [&] {
            velksdk_mon_info info{};
            info.name = args.info->name.c_str();
            FillTypeAndRange(info, *args.info);
            velksdk_mon_value value{};
            // The value is of the monitor's type (std::bad_variant_access otherwise).
            if (info.type == VELKSDK_MON_INT) {
                value.i = std::get<std::uint32_t>(args.value);
            } else {
                value.f = std::get<float>(args.value);
            }
            // Filled by position: warning, error, available. The order has to follow the fields of
            // velksdk_mon_flags.
            const velksdk_mon_flags flags{args.flags.IsWarning(), args.flags.IsError(), args.flags.IsAvailable()};
            const velksdk_mon_on_value_changed_args out{&info, &flags, value, args.timestamp};
            fn(&out, user);
        });
    }
};

velksdk_err_code GetMonitorCount(const Context* context, std::uint32_t* count) {
    if (IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IMonitorControl* monitors = RequireMonitors(*device);
    if (monitors == nullptr) return VELKSDK_ERR_EFAULT;
    *count = static_cast<std::uint32_t>(std::min<std::size_t>(monitors->Ids().size(), UINT32_MAX));
    return VELKSDK_SUCCESS;
}

// Logs the failure itself; callers only map it to EFAULT.
std::error_code ReadType(IMonitorControl& monitors, const std::string& name, monitor::ValueType& type) {
    const std::error_code ec = monitors.ValueType(name, type);
    if (ec) VELK_LOG_ERROR("Failed to get monitor value type: - %s: %s.", Category(ec), ec.message().c_str());
    return ec;
}

velksdk_err_code GetMonitorInfo(const Context* context, std::uint32_t index, velksdk_mon_info* out) {
    if (IsNullParameter(out, "mon_info")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IMonitorControl* monitors = RequireMonitors(*device);
    if (monitors == nullptr) return VELKSDK_ERR_EFAULT;
    // Has to stay a reference: its c_str() is handed to the caller in info.name, and a local copy
    // would be gone on return. The pointer is good only while the module keeps that string.
    const std::string& name = NameAt(*monitors, index);
    monitor::ValueType type{};
    if (ReadType(*monitors, name, type)) return VELKSDK_ERR_EFAULT;
    // Built locally and copied out at the end, so a failure on the way leaves the caller's record
    // untouched.
    velksdk_mon_info info{};
    info.name = name.c_str();
    if (type == monitor::ValueType::Integer) {
        velk::range::Range<unsigned> range;
        // The type of `range` selects the overload, here unsigned and below float.
        if (const std::error_code ec = monitors->Range(name, range)) {
            VELK_LOG_ERROR("Failed to get monitor integer value: - %s: %s.", Category(ec), ec.message().c_str());
            return VELKSDK_ERR_EFAULT;
        }
        info.type = VELKSDK_MON_INT;
        info.range.i = velksdk_mon_range_int{range.Min(), range.Max()};
    } else {
        velk::range::Range<float> range;
        if (const std::error_code ec = monitors->Range(name, range)) {
            VELK_LOG_ERROR("Failed to get monitor float value: - %s: %s.", Category(ec), ec.message().c_str());
            return VELKSDK_ERR_EFAULT;
        }
        info.type = VELKSDK_MON_FLOAT;
        info.range.f = velksdk_mon_range_float{range.Min(), range.Max()};
    }
    *out = info;
    return VELKSDK_SUCCESS;
}

velksdk_err_code GetMonitorValue(const Context* context, std::uint32_t index, velksdk_mon_value* out) {
    if (IsNullParameter(out, "mon_value")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IMonitorControl* monitors = RequireMonitors(*device);
    if (monitors == nullptr) return VELKSDK_ERR_EFAULT;
    const std::string name = NameAt(*monitors, index);
    monitor::ValueType type{};
    if (ReadType(*monitors, name, type)) return VELKSDK_ERR_EFAULT;
    std::error_code ec;
    velksdk_mon_value value{};
    if (type == monitor::ValueType::Float) {
        ec = monitors->Value(name, value.f);
    } else {
        // The module's overload takes an unsigned by reference, so the value goes through a local
        // before it reaches the C record.
        unsigned integer = 0;
        ec = monitors->Value(name, integer);
        value.i = integer;
    }
    if (ec) {
        VELK_LOG_ERROR("Failed to get monitor value: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    *out = value;
    return VELKSDK_SUCCESS;
}

// The common body of both setters: Forwarder builds the C records for the host, and Callback is
// the module's type, which selects the SetCallback overload.
template <typename Forwarder, typename Callback, typename Fn>
velksdk_err_code SetMonitorCallback(const Context* context, std::uint32_t index, Fn fn, void* user, CallbackKind kind) {
    // The cast is needed because a function pointer does not convert to const void* by itself.
    // Null is refused, so passing it does not remove a callback; `user` may be null and is handed
    // back as given.
    if (IsNullParameter(reinterpret_cast<const void*>(fn), "fn")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IMonitorControl* monitors = RequireMonitors(*device);
    if (monitors == nullptr) return VELKSDK_ERR_EFAULT;
    const std::string name = NameAt(*monitors, index);
    auto registration = std::make_shared<Registration>();
    // The forwarder's reference is what keeps the registration alive: the one held here ends with
    // this function, and the table keeps only a weak pointer.
    Callback callback{Forwarder{fn, registration}, user};
    // On failure the table is not touched, so the previous registration is not revoked.
    if (const std::error_code ec = monitors->SetCallback(name, std::move(callback))) {
        VELK_LOG_ERROR("Failed to set monitor callback: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    // Comes after the module has accepted the new callback, and may block until deliveries to the
    // replaced one have ended.
    LiveRegistrations().Replace(monitors, name, kind, registration);
    return VELKSDK_SUCCESS;
}

velksdk_err_code SetAvailCallback(const Context* context, std::uint32_t index, velksdk_mon_on_avail_changed_fn fn,
                                  void* user) {
    return SetMonitorCallback<ForwardAvailChanged, IMonitorControl::AvailCallback>(context, index, fn, user,
                                                                                   CallbackKind::Availability);
}

velksdk_err_code SetValueCallback(const Context* context, std::uint32_t index, velksdk_mon_on_value_changed_fn fn,
                                  void* user) {
    return SetMonitorCallback<ForwardValueChanged, IMonitorControl::ValueCallback>(context, index, fn, user,
                                                                                   CallbackKind::Value);
}

// The string handed out belongs to the module, so the caller must not free it. Index -1 becomes
// 4294967295, which NameAt refuses with an exception unless the list were that long.
velksdk_err_code IndexToLegacyId(const Context* context, int index, const char** legacy_id) {
    if (IsNullParameter(legacy_id, "legacy_id")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IMonitorControl* monitors = RequireMonitors(*device);
    if (monitors == nullptr) return VELKSDK_ERR_EFAULT;
    // A negative index is past the end as well.
    const std::string& name = NameAt(*monitors, static_cast<std::size_t>(static_cast<unsigned>(index)));
    *legacy_id = monitors->RegularToLegacyId(name).c_str();
    return VELKSDK_SUCCESS;
}

velksdk_err_code LegacyIdToIndex(const Context* context, const char* legacy_id, int* idx) {
    if (IsNullParameter(legacy_id, "legacy_id") || IsNullParameter(idx, "idx")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IMonitorControl* monitors = RequireMonitors(*device);
    if (monitors == nullptr) return VELKSDK_ERR_EFAULT;
    const std::string& name = monitors->LegacyToRegularId(legacy_id);
    const std::vector<std::string>& ids = monitors->Ids();
    // Capped so that every index searched fits the int output.
    const std::size_t n = std::min<std::size_t>(ids.size(), INT_MAX);
    for (std::size_t i = 0; i < n; ++i) {
        if (ids[i] == name) {
            *idx = static_cast<int>(i);
            return VELKSDK_SUCCESS;
        }
    }
    // An id that matches no monitor gives EFAULT without a log line and leaves `idx` unchanged.
    return VELKSDK_ERR_EFAULT;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;

extern "C" {

velksdk_err_code velksdk_mon_get_count(velksdk_dev_ctx* handle, uint32_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetMonitorCount, velk::sdk::SourceLocation::current(), count);
}

velksdk_err_code velksdk_mon_get_info(velksdk_dev_ctx* handle, uint32_t index, velksdk_mon_info* mon_info) {
    return ApiCall<true>(handle, velk::sdk::GetMonitorInfo, velk::sdk::SourceLocation::current(), index, mon_info);
}

velksdk_err_code velksdk_mon_get_value(velksdk_dev_ctx* handle, uint32_t index, velksdk_mon_value* mon_value) {
    return ApiCall<true>(handle, velk::sdk::GetMonitorValue, velk::sdk::SourceLocation::current(), index, mon_value);
}

// Can wait for the replaced callback to finish on another thread, so the host must not hold a lock
// here that this callback needs.
velksdk_err_code velksdk_mon_set_avail_changed_cb(velksdk_dev_ctx* handle, uint32_t index,
                                                  velksdk_mon_on_avail_changed_fn fn, void* user) {
    return ApiCall<true>(handle, velk::sdk::SetAvailCallback, velk::sdk::SourceLocation::current(), index, fn, user);
}

velksdk_err_code velksdk_mon_set_value_changed_cb(velksdk_dev_ctx* handle, uint32_t index,
                                                  velksdk_mon_on_value_changed_fn fn, void* user) {
    return ApiCall<true>(handle, velk::sdk::SetValueCallback, velk::sdk::SourceLocation::current(), index, fn, user);
}

int velksdk_mon_idx_to_legacy_id(velksdk_dev_ctx* handle, int index, const char** legacy_id) {
    return ApiCall<true>(handle, velk::sdk::IndexToLegacyId, velk::sdk::SourceLocation::current(), index, legacy_id);
}

int velksdk_mon_legacy_id_to_idx(velksdk_dev_ctx* handle, const char* legacy_id, int* idx) {
    return ApiCall<true>(handle, velk::sdk::LegacyIdToIndex, velk::sdk::SourceLocation::current(), legacy_id, idx);
}

}  // extern "C"
