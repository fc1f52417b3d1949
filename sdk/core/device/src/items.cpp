/*
 * Reads the names of a device's commands, states, monitors and versions at construction, then
 * turns each later call by name into a vendor request by numeric id. The four constructors go
 * through ReadNames and ReadItemNames, which ask for the count and then for each name, so a name's
 * place in the list is its id. The operations share one path: FindId searches the stored list, an
 * unknown name returns invalid_argument without a request to the device, and a found id goes into
 * the request, whose error code is returned.
 */
#include "velk/sdk/items.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "request_timeout.hpp"
#include "velk/log.hpp"
#include "velk/usb/vendor_cmd/items.hpp"

namespace velk::sdk {

namespace {

namespace vc = velk::usb::vendor_cmd;
// Ids travel as 16-bit numbers: a longer list cannot be addressed.
constexpr std::uint32_t kMaxItems = std::uint32_t{std::numeric_limits<std::uint16_t>::max()} + 1;

// Used while the lists are read inside constructors, which have no return value for an error code.
void ThrowIfError(const std::error_code& ec) {
    if (ec) throw std::runtime_error(std::string(ec.category().name()) + ": " + ec.message());
}

// FindIndex has already logged the name, so callers just return this code.
std::error_code UnknownName() { return std::make_error_code(std::errc::invalid_argument); }

// The names of a device's list through its count and name requests.
template <typename Id, typename CountFn, typename NameFn>
std::vector<std::string> ReadNames(UsbDevice& device, CountFn count_fn, NameFn name_fn) {
    // The lambdas supply the device and the time-out, so ReadItemNames deals only with counts and
    // ids. They capture by reference, which holds because they are called only during this call.
    return impl::ReadItemNames([&](std::uint32_t& count) { return count_fn(device, count, kTimeout); },
                               [&](std::uint16_t id, std::string& name) {
                                   return name_fn(device, Id(id), name, kTimeout);
                               });
}

// Truncates toward zero into 0..UINT32_MAX; NaN gives 0.
unsigned ToUnsigned(float value) {
    // Converting a float outside the target's range is undefined in C++, so NaN, negative and too
    // large values are settled before the cast.
    if (std::isnan(value) || value <= 0.0f) return 0;
    // As a float this constant rounds to 4294967296. The next float below it, 4294967040, still
    // fits and goes on to the cast.
    if (value >= 4294967295.0f) return std::numeric_limits<unsigned>::max();
    return static_cast<unsigned>(value);
}

}  // namespace

namespace impl {

std::vector<std::string> ReadItemNames(const std::function<std::error_code(std::uint32_t&)>& read_count,
                                       const std::function<std::error_code(std::uint16_t, std::string&)>& read_name) {
    std::uint32_t count = 0;
    ThrowIfError(read_count(count));
    // A count of 65536 is allowed, as its last id is 65535. With 65537, id 65536 would wrap to 0
    // in the 16-bit cast below.
    if (count > kMaxItems) ThrowIfError(std::make_error_code(std::errc::protocol_error));
    std::vector<std::string> names;
    // The counter is 32 bits wide so that it can reach a count of 65536; a 16-bit one would wrap
    // to 0 and never end the loop.
    for (std::uint32_t id = 0; id < count; ++id) {
        std::string name;
        ThrowIfError(read_name(static_cast<std::uint16_t>(id), name));
        // Empty and repeated names are kept too: leaving one out would shift the id of every name
        // after it.
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace impl

// ------------------------------------------------------------------------------------------------
// ItemSet

bool ItemSet::Contains(std::string_view name) const noexcept {
    // Logs nothing, unlike FindIndex, so a caller can test for a name and word its own message.
    for (const std::string& item : names_)
        if (item == name) return true;
    return false;
}

std::optional<std::uint16_t> ItemSet::FindIndex(std::string_view name) const {
    // The first match wins, so a repeated name always resolves to its lowest id. The cast loses
    // nothing because ReadItemNames limits the list to 65536 names.
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<std::uint16_t>(i);
    // The copy into a string gives %s the terminating null that a string_view need not have.
    VELK_LOG_ERROR("%s '%s' is not recognized by the device.", ItemName(), std::string(name).c_str());
    return std::nullopt;
}

// ------------------------------------------------------------------------------------------------
// Commands

Commands::Commands(UsbDevice& device)
    : ItemSet(device, ReadNames<CmdId>(device, vc::command::GetItemCount, vc::command::GetName)) {}

std::error_code Commands::Invoke(std::string_view name) const {
    const std::optional<CmdId> id = FindId<CmdId>(name);
    if (!id) return UnknownName();
    // Logged before the request, so the line shows an attempt and not a success.
    VELK_LOG_INFO("Command %s invoked.", std::string(name).c_str());
    return vc::command::Invoke(Device(), *id, kTimeout);
}

std::error_code Commands::InvokeIn(std::string_view name, std::span<std::uint8_t> data) const {
    const std::optional<CmdId> id = FindId<CmdId>(name);
    if (!id) return UnknownName();
    VELK_LOG_INFO("Command %s invoked.", std::string(name).c_str());
    return vc::command::InvokeDataIn(Device(), *id, data, kTimeout);
}

std::error_code Commands::InvokeOut(std::string_view name, std::span<const std::uint8_t> data) const {
    const std::optional<CmdId> id = FindId<CmdId>(name);
    if (!id) return UnknownName();
    VELK_LOG_INFO("Command %s invoked.", std::string(name).c_str());
    // The request only reads the bytes; its span type is shared with the IN direction.
    const std::span<std::uint8_t> bytes(const_cast<std::uint8_t*>(data.data()), data.size());
    return vc::command::InvokeDataOut(Device(), *id, bytes, kTimeout);
}

std::error_code Commands::InvokeIn(std::string_view name, vc::command::FeChipInfo& info) const {
    // The span's size sets how many bytes are read, so this buffer must match the record's 8
    // bytes.
    std::array<std::uint8_t, 8> record{};
    if (const std::error_code ec = InvokeIn(name, std::span<std::uint8_t>(record))) return ec;
    info = vc::command::FeChipInfo::Deserialize(record);
    return {};
}

// ------------------------------------------------------------------------------------------------
// States

States::States(UsbDevice& device)
    : ItemSet(device, ReadNames<StateId>(device, vc::state::GetItemCount, vc::state::GetName)) {}

std::error_code States::GetValue(std::string_view name, int& value) const {
    const std::optional<StateId> id = FindId<StateId>(name);
    if (!id) return UnknownName();
    return vc::state::GetValue(Device(), *id, value, kTimeout);
}

std::error_code States::SetValue(std::string_view name, int value) const {
    const std::optional<StateId> id = FindId<StateId>(name);
    if (!id) return UnknownName();
    // The value shown is the one asked for; the device may still refuse it.
    VELK_LOG_INFO("State %s set to %d.", std::string(name).c_str(), value);
    return vc::state::SetValue(Device(), *id, value, kTimeout);
}

std::error_code States::GetLimits(std::string_view name, velk::range::Range<int>& limits) const {
    const std::optional<StateId> id = FindId<StateId>(name);
    if (!id) return UnknownName();
    return vc::state::GetLimits(Device(), *id, limits, kTimeout);
}

// ------------------------------------------------------------------------------------------------
// Monitors

Monitors::Monitors(UsbDevice& device)
    : ItemSet(device, ReadNames<MonitorId>(device, vc::monitor::GetItemCount, vc::monitor::GetName)) {}

std::error_code Monitors::GetValue(std::string_view name, float& value) const {
    const std::optional<MonitorId> id = FindId<MonitorId>(name);
    if (!id) return UnknownName();
    return vc::monitor::GetValue(Device(), *id, value, kTimeout);
}

std::error_code Monitors::GetRange(std::string_view name, velk::range::Range<float>& range) const {
    const std::optional<MonitorId> id = FindId<MonitorId>(name);
    if (!id) return UnknownName();
    return vc::monitor::GetRange(Device(), *id, range, kTimeout);
}

std::error_code Monitors::GetRange(std::string_view name, velk::range::Range<unsigned>& range) const {
    velk::range::Range<float> floats;
    // The float argument selects the overload above, which does the lookup and the request; only
    // the conversion happens here. Bounds of -1.5 and 12.9 become 0 and 12.
    if (const std::error_code ec = GetRange(name, floats)) return ec;
    range = velk::range::Range<unsigned>(ToUnsigned(floats.Min()), ToUnsigned(floats.Max()));
    return {};
}

// ------------------------------------------------------------------------------------------------
// Versions

Versions::Versions(UsbDevice& device)
    : ItemSet(device, ReadNames<VersionId>(device, vc::version::GetItemCount, vc::version::GetName)) {}

std::error_code Versions::GetValue(std::string_view name, std::string& version) const {
    const std::optional<VersionId> id = FindId<VersionId>(name);
    if (!id) return UnknownName();
    // Only the component names are stored; the version text is requested anew on each call.
    return vc::version::GetString(Device(), *id, version, kTimeout);
}

}  // namespace velk::sdk
