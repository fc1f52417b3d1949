/*
 * Fills the Lua table `Usb`, with which scripts build vendor requests, send them to a device and
 * open USB contexts of their own. AddLibraryBindings registers the types in groups, and the small
 * lambdas here adapt script arguments to the C++ classes. Objects that view another object's
 * memory are wrapped by bind::Dependent together with their source. A process-wide map counts the
 * in-use marks by device address: DeviceInUse changes it, and the script's close asks it first,
 * under one shared mutex.
 */
#include "velk/usb/device/lua_bindings.hpp"

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/log.hpp"

namespace velk::usb::device {
namespace {

namespace bind = velk::lua::bind;
namespace vc = velk::usb::vendor_cmd;
using ByteSpan = std::span<std::uint8_t>;
using VendorCommand = vc::impl::VendorCommand;
using Egress = vc::EgressSender<VendorCommand>;
using Ingress = vc::IngressSender<VendorCommand>;

// Devices marked in use, with the number of marks each.
std::mutex& InUseMutex() {
    // A function-local static is built on first use, so a mark set during another file's static
    // initialisation still finds a constructed mutex.
    static std::mutex mutex;
    return mutex;
}
std::unordered_map<const UsbDevice*, std::size_t>& InUse() {
    // Callers must hold InUseMutex() for as long as they use the returned reference, because the
    // map itself has no locking.
    static std::unordered_map<const UsbDevice*, std::size_t> marks;
    return marks;
}

template <class T, class V>
void AddRequestField(bind::StateView lua, const bind::Table& usb, std::string_view name) {
    // Opaque in Lua: made from an integer of the field's width, never read back as a number.
    bind::Usertype<T>(lua, usb, name).template Constructors<T(V)>();
}

void AddVendorCommandUserTypes(bind::StateView lua, const bind::Table& usb) {
    AddRequestField<vc::CommandId, std::uint8_t>(lua, usb, "CommandId");
    AddRequestField<vc::wValue, std::uint16_t>(lua, usb, "wValue");
    AddRequestField<vc::wIndex, std::uint16_t>(lua, usb, "wIndex");
    AddRequestField<vc::wLength, std::uint16_t>(lua, usb, "wLength");

    // The senders copy the request; the copy keeps the request, and so the bytes its buffer views,
    // alive.
    bind::Usertype<Egress>(lua, usb, "EgressCommand")
        .Factories([](const std::shared_ptr<VendorCommand>& command) {
            return bind::Dependent(Egress(*command), command);
        })
        .Method("send_to", [](const Egress& sender, UsbDevice& device, double timeout) {
            // Timeout counts seconds, so a script that passes 0.25 asks for 250 ms.
            return sender.SendTo(device, Timeout(timeout));
        });
    bind::Usertype<Ingress>(lua, usb, "IngressCommand")
        .Factories([](const std::shared_ptr<VendorCommand>& command) {
            return bind::Dependent(Ingress(*command), command);
        })
        .Method("send_to", [](const Ingress& sender, UsbDevice& device, double timeout) {
            return sender.SendTo(device, Timeout(timeout));
        });
}

// Bound as the script's `close` in place of UsbDevice::Close, so a marked device stays open and
// the script gets EBUSY. C++ code that calls UsbDevice::Close directly does not pass this check.
std::error_code Close(UsbDevice& device) {
    if (IsDeviceInUse(device)) {
        VELK_LOG_ERROR("Device '%s' is in use by the library and cannot be closed by a script.", device.Path());
        return std::make_error_code(std::errc::device_or_resource_busy);
    }
    return device.Close();
}

std::error_code AddUsbDeviceBindings(bind::StateView lua, const bind::Table& usb) {
    bind::Usertype<DeviceInfo>(lua, usb, "DeviceInfo")
        .Field("manufacturer", &DeviceInfo::manufacturer)
        .Field("product", &DeviceInfo::product)
        .Field("version", &DeviceInfo::version)
        .Field("serial", &DeviceInfo::serial)
        .Field("path", &DeviceInfo::path);
    bind::Usertype<UsbDevice>(lua, usb, "UsbDevice")
        .NoConstructor()
        .Method("open", [](UsbDevice& device) { return device.Open(); })
        .Method("close", &Close)
        .Method("isOpen", [](const UsbDevice& device) { return device.IsOpen(); })
        .Method("get_info", [](UsbDevice& device, DeviceInfo& info) { return device.GetInfo(info); });
    return {};
}

std::error_code AddUsbContextBindings(bind::StateView lua, const bind::Table& usb) {
    bind::Usertype<UsbContext>(lua, usb, "UsbContext")
        .Factories([] {
            // Each call from a script creates a separate context with its own event handling,
            // whose thread parameters carry this name.
            velk::thread::ThreadParams params;
            params.name = "UsbEvents";
            return std::make_shared<UsbContext>(params);
        })
        // Every element reached from Lua keeps the whole list (and so the context) alive.
        .Method("enum_devices", [](UsbContext& context, std::uint16_t vendor_id, std::uint16_t product_id) {
            return context.EnumerateDevices(vendor_id, product_id);
        });
    return {};
}

std::error_code AddVendorCommandBindings(bind::StateView lua, const bind::Table& usb) {
    // A request with a buffer keeps the view, and so the slab it was taken from, alive.
    bind::Usertype<VendorCommand>(lua, usb, "VendorCommand")
        .Factories([](const vc::CommandId& id) { return std::make_shared<VendorCommand>(id.get()); },
                   [](const vc::CommandId& id, const std::shared_ptr<ByteSpan>& buffer) {
                       // The request views the span's bytes without copying them, so the span's
                       // owner is tied to the new object.
                       return bind::Dependent(VendorCommand(id.get(), *buffer), buffer);
                   },
                   [](const vc::CommandId& id, const vc::wValue& value, const vc::wIndex& index,
                      const std::shared_ptr<ByteSpan>& buffer) {
                       return bind::Dependent(VendorCommand(id.get(), value.get(), index.get(), *buffer), buffer);
                   })
        .Method("command", [](const VendorCommand& command) { return command.Command(); })
        .Method("value", [](const VendorCommand& command) { return command.Value(); })
        .Method("index", [](const VendorCommand& command) { return command.Index(); })
        .Method("buffer", [](const std::shared_ptr<VendorCommand>& command) {
            // The returned span points into memory the request refers to, so it holds on to the
            // request, which in turn holds on to the buffer it was made from.
            return bind::Dependent(command->Buffer(), command);
        });
    return {};
}

}  // namespace

// A null device is accepted and sets no mark; the destructor makes the same test, so the two stay
// balanced.
DeviceInUse::DeviceInUse(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {
    if (!device_) return;
    std::lock_guard lock(InUseMutex());
    ++InUse()[device_.get()];
}

DeviceInUse::~DeviceInUse() {
    if (!device_) return;
    std::lock_guard lock(InUseMutex());
    auto& marks = InUse();
    // The entry goes away with the last mark: with two marks the first destructor leaves 1 and the
    // second reaches 0 and erases. IsDeviceInUse tests for the key and not the count, so a
    // leftover entry at 0 would still block closing, also for a later device at the same address.
    if (auto it = marks.find(device_.get()); it != marks.end() && --it->second == 0) marks.erase(it);
}

// The answer holds for the moment of the call, since the mutex is released on return.
bool IsDeviceInUse(const UsbDevice& device) {
    std::lock_guard lock(InUseMutex());
    return InUse().contains(&device);
}

std::error_code AddLibraryBindings(velk::lua::bind::StateView lua) {
    // An existing `Usb` table is reused, so entries already placed in it under other names remain.
    const bind::Table usb = lua.Globals().GetOrCreateTable(LUA_LIB_ROOT_NAME);
    AddVendorCommandUserTypes(lua, usb);
    if (const std::error_code ec = AddUsbDeviceBindings(lua, usb)) return ec;
    if (const std::error_code ec = AddUsbContextBindings(lua, usb)) return ec;
    if (const std::error_code ec = AddVendorCommandBindings(lua, usb)) return ec;
    return {};
}

}  // namespace velk::usb::device
