/*
 * Carries monitor notifications from the receiver's threads into Lua functions. Start, on the
 * thread that holds the Lua state, builds the observer once, parses the type table and gives both
 * to the monitor receiver. Notifications then enter through OnAvailChange and OnValueUpdate and
 * meet in Invoke, which takes the observer's mutex, then the state lock, and calls the function.
 * Stop and the destructor raise the stopping flag before they wait for the receiver, because they
 * hold the very lock a notification may be waiting for.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "velk/usb/vendor_cmd/impl/lua_wrappers.hpp"

namespace velk::usb::vendor_cmd::impl {
namespace {

namespace bind = velk::lua::bind;

// The callback map is keyed by const char*, which hashes and compares the address, not the text.
// Filling and lookup must both use these constants; another pointer to the same spelling may find
// nothing.
constexpr const char* kOnAvailChange = "on_avail_change";
constexpr const char* kOnFloatUpdate = "on_float_update";
constexpr const char* kOnIntUpdate = "on_int_update";

// Null while the thread runs no callback. It is kept per thread, so a callback running elsewhere
// does not make InCallback true here.
thread_local const LuaObserver* tls_in_callback = nullptr;

// Marks the calling thread as running a callback of an observer while it lives.
class CallbackScope {
public:
    // The previous value is kept for nesting: if a callback of one observer leads to one of
    // another on the same thread, the end of the inner scope restores the outer observer, not
    // null.
    explicit CallbackScope(const LuaObserver* observer) : previous_(tls_in_callback) { tls_in_callback = observer; }
    ~CallbackScope() { tls_in_callback = previous_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    const LuaObserver* previous_;
};

std::string NumberText(const bind::Object& value) {
    // Integers are printed as such because 14 digits would round large ones: 9007199254740992
    // would come out as 9.007199254741e+15.
    if (value.Is<lua_Integer>()) return std::to_string(value.As<lua_Integer>());
    return velk::log::Format("%.14g", value.As<double>());
}

// An integer value of a number, or none (floats with a fraction, out of range).
std::optional<lua_Integer> Integral(const bind::Object& value) {
    if (value.Is<lua_Integer>()) return value.As<lua_Integer>();
    const double d = value.As<double>();
    // The bound lies just under 2^53 (about 9.007e15), where doubles still hold every whole number
    // exactly, so the cast neither rounds nor overflows. 3.0 gives 3; 3.5, NaN and infinity give
    // none.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<lua_Integer>(d);
}

monitor::TypeInfo ParseEntry(const bind::Object& entry) {
    if (!entry.Is<bind::Table>()) throw std::invalid_argument("Invalid type info item table");
    const auto table = entry.As<bind::Table>();
    const auto name = table.RawGet<bind::Object>("name");
    if (!name.Is<std::string>())
        throw std::invalid_argument("Type info table is missing 'name' field, or it has wrong type");
    const auto type = table.RawGet<bind::Object>("type");
    // Testing the type name refuses numeric strings such as "1", which Lua itself would readily
    // convert.
    if (type.TypeName() != "number")
        throw std::invalid_argument("Type info item table is missing 'type' field, or it has wrong type");
    const std::optional<lua_Integer> value = Integral(type);
    if (!value || (*value != 1 && *value != 2)) {
        throw std::invalid_argument("Type info table 'type' field must be either 1 (integer) or 2 (float), but is " +
                                    NumberText(type));
    }
    return monitor::TypeInfo(name.As<std::string>(),
                             *value == 1 ? monitor::ValueType::Integer : monitor::ValueType::Float);
}

}  // namespace

std::map<std::uint16_t, monitor::TypeInfo> ParseTypeTable(const bind::Object& types) {
    if (!types.Is<bind::Table>()) throw std::invalid_argument("Invalid type information table");
    std::map<std::uint16_t, monitor::TypeInfo> out;
    // Lua leaves the traversal order open, so with several bad entries the one reported may vary.
    // The resulting map is sorted by id either way.
    for (const auto& [key, value] : types.As<bind::Table>().Pairs()) {
        if (key.TypeName() != "number") throw std::invalid_argument("Type info table key must be a number");
        // Key k describes id k - 1; ids are 16 bits wide, so only 1..65536 name a monitor.
        const std::optional<lua_Integer> k = Integral(key);
        if (!k || *k < 1 || *k > 0x10000) {
            throw std::invalid_argument("Type info table key must be a whole number from 1 to 65536, but is " +
                                        NumberText(key));
        }
        if (!value.Is<bind::Table>()) throw std::invalid_argument("Type info table value must be a table");
        monitor::TypeInfo info;
        try {
            info = ParseEntry(value);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("Error while parsing type info table for ID" + std::to_string(*k) + ": " +
                                        e.what());
        }
        // The range check above makes this cast lossless: key 1 gives id 0 and key 65536 gives id
        // 65535.
        const auto id = static_cast<std::uint16_t>(*k - 1);
        if (!out.emplace(id, std::move(info)).second)
            VELK_LOG_ERROR("BUG: Failed to insert type information for monitor ID%d.", static_cast<int>(*k));
    }
    return out;
}

// ---- the observer ---------------------------------------------------------------------------------

LuaObserver::~LuaObserver() {
    if (released_.load() || callbacks_.empty()) return;
    if (lock_ && lock_->HeldByThisThread()) {
        callbacks_.clear();
        return;
    }
    // Releasing the references here would touch the Lua state without its lock.
    VELK_LOG_ERROR("BUG: Lua observer destroyed while it still holds callbacks; they are leaked.");
    // Moving the map to the heap takes the references away from the member, whose destruction
    // after this body would otherwise release them.
    new std::unordered_map<const char*, bind::Function>(std::move(callbacks_));
}

void LuaObserver::InitializeCallbacks(const bind::Table& observer) {
    // Collected apart first: on a failure the references go here, on the thread that holds the state.
    std::unordered_map<const char*, bind::Function> found;
    for (const char* name : {kOnAvailChange, kOnFloatUpdate, kOnIntUpdate}) {
        const auto value = observer.RawGet<bind::Object>(name);
        if (value.IsNil()) {
            VELK_LOG_WARN("Missing '%s' callback in observer table, no callback will be invoked.", name);
            continue;
        }
        if (!value.Is<bind::Function>())
            throw std::invalid_argument(std::string("Callback '") + name + "' in observer table is not a function");
        found.emplace(name, value.As<bind::Function>());
    }
    if (found.empty()) throw std::invalid_argument("No callback functions were found in the observer table.");
    // Assigned only once every check has passed, so a throw leaves the observer's callbacks as
    // they were.
    callbacks_ = std::move(found);
}

void LuaObserver::ReleaseCallbacks() {
    // The flag goes first so that waiting notifications give up. The mutex is not taken: a
    // notification may hold it while waiting for the state this thread owns, or this call may come
    // from inside a callback that holds it.
    released_ = true;
    callbacks_.clear();
}

void LuaObserver::SetStopping(bool stopping) {
    stopping_ = stopping;
    // Waking follows the store, so a waiter that tests its condition again sees the flag. Clearing
    // the flag needs no wake.
    if (stopping && lock_) lock_->Wake();
}

bool LuaObserver::InCallback() const noexcept { return tls_in_callback == this; }

template <class... A>
void LuaObserver::Invoke(const char* callback, A&&... args) {
    std::lock_guard serial(mutex_);
    const auto give_up = [this] { return stopping_.load() || released_.load(); };
    // A notification that gives up is dropped, not queued for later.
    if (give_up() || !lock_->LockUnless(give_up)) return;
    std::unique_lock state(*lock_, std::adopt_lock);
    // Checked again because the callbacks may have been released before this thread got the state.
    if (released_.load()) return;
    const auto it = callbacks_.find(callback);
    if (it == callbacks_.end()) {
        VELK_LOG_ERROR("BUG: Attempted to invoke unknown Lua callback '%s'.", callback);
        return;
    }
    // A copy: the callback may release the observer's own references (its receiver collected).
    const bind::Function fn = it->second;
    // The function copy and this scope are declared after the state guard, so they are destroyed
    // before it unlocks and the reference is dropped with the state still held.
    CallbackScope scope(this);
    try {
        (void)fn.Call(std::forward<A>(args)...);  // results and Lua errors are dropped
    } catch (const std::exception&) {
        // The state went away under the call: nothing to deliver to.
    }
}

void LuaObserver::OnAvailChange(std::string_view name, bool available, std::uint32_t time) {
    Invoke(kOnAvailChange, name, available, time);
}

void LuaObserver::OnValueUpdate(std::string_view name, monitor::Flags flags, float value, std::uint32_t time) {
    Invoke(kOnFloatUpdate, name, flags, value, time);
}

void LuaObserver::OnValueUpdate(std::string_view name, monitor::Flags flags, int value, std::uint32_t time) {
    Invoke(kOnIntUpdate, name, flags, value, time);
}

// ---- the receiver ---------------------------------------------------------------------------------

UpdateReceiver::UpdateReceiver(std::shared_ptr<UsbDevice> device, std::uint8_t endpoint)
    : in_use_(device), receiver_(std::move(device), endpoint) {}

UpdateReceiver::~UpdateReceiver() {
    // Runs inside Lua (a finalizer or the closing state): pending callbacks must not wait for it.
    if (observer_) observer_->SetStopping(true);
    if (receiver_.IsRunning()) {
        if (const std::error_code ec = receiver_.Stop())
            VELK_LOG_ERROR("Failed to stop the monitor receiver - %s: %s", ec.category().name(), ec.message().c_str());
    }
    // Comes after the stop, and leaves the observer's destructor no Lua references to release,
    // whenever its last share goes.
    if (observer_) observer_->ReleaseCallbacks();
}

std::error_code UpdateReceiver::Start(bind::StateView lua, const bind::Object& observer, const bind::Object& types,
                                      double timeout) {
    // Once built, the observer stays even if the type table below is refused; a retry then ignores
    // its own observer argument.
    if (!observer_) {
        try {
            std::shared_ptr<bind::StateLock> lock = bind::GetStateLock(lua.Raw());
            if (!lock) throw std::invalid_argument("the Lua state has no state lock");
            if (!observer.Is<bind::Table>()) throw std::invalid_argument("Invalid observer table");
            auto created = std::make_shared<LuaObserver>(std::move(lock));
            created->InitializeCallbacks(observer.As<bind::Table>());
            observer_ = std::move(created);
        } catch (const std::exception& e) {
            VELK_LOG_ERROR("Error while attempting to create value change observer - %s.", e.what());
            return std::make_error_code(std::errc::invalid_argument);
        }
    }
    std::map<std::uint16_t, monitor::TypeInfo> parsed;
    try {
        // Parsed before the running check, so a bad table is reported as invalid even while the
        // receiver runs.
        parsed = ParseTypeTable(types);
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("Error while parsing type information table - %s.", e.what());
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (receiver_.IsRunning()) return receiver_.Start(observer_, parsed, Timeout(timeout));  // EPERM
    // Stop leaves the flag set. Clearing it before the start keeps the new run's first
    // notifications from being dropped.
    observer_->SetStopping(false);
    return receiver_.Start(observer_, parsed, Timeout(timeout));
}

std::error_code UpdateReceiver::Stop() {
    // Stopping waits for notifications to finish, and this thread is inside one, so it would wait
    // for itself.
    if (observer_ && observer_->InCallback()) {
        VELK_LOG_ERROR("A monitor receiver cannot be stopped from inside its own callback.");
        return std::make_error_code(std::errc::resource_deadlock_would_occur);
    }
    if (!receiver_.IsRunning()) return receiver_.Stop();  // EPERM
    // This thread holds the Lua state: callbacks waiting for it give up.
    if (observer_) observer_->SetStopping(true);
    return receiver_.Stop();
}

}  // namespace velk::usb::vendor_cmd::impl
