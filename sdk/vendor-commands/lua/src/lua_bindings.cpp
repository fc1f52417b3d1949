/*
 * Builds the Lua table `Usb.VendorCmd`: AddLibraryBindings finds or creates it and passes it to a
 * helper for each group of requests, which puts free functions or usertypes in it. A script
 * constructs a wrapper from a device, and its methods forward to C++, filling in a missing timeout
 * where one is optional. The bindings keep no state of their own; what lasts between calls is held
 * by the wrappers and the device. AddMonitors has to run before AddUpdateReceiver, because the
 * receiver's types go into the Monitors type table it returns.
 */
#include "velk/usb/vendor_cmd/lua_bindings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk/usb/vendor_cmd/impl/lua_wrappers.hpp"

namespace velk::usb::vendor_cmd {
namespace {

namespace bind = velk::lua::bind;
using namespace impl;
using DevicePtr = std::shared_ptr<UsbDevice>;
using OptTimeout = std::optional<double>;

// The test is on presence, not on value: an absent timeout gives 10 s, while a given 0 becomes
// Timeout(0) and 2.5 becomes Timeout(2.5). No range is checked here.
Timeout Or10s(const OptTimeout& timeout) { return timeout ? Timeout(*timeout) : kDefaultTimeout; }

// Wrappers are made from the device's share, so they keep it alive.
template <class T, class... A>
auto Maker() {
    // A lists the arguments after the device: Maker<Commands>() takes a device alone,
    // Maker<SpiBus, std::uint8_t>() also a bus number. An exception from T's constructor, such as
    // the std::string thrown when item names cannot be read, leaves through make_shared, so a
    // script never gets a half-built wrapper.
    return [](const DevicePtr& device, A... args) { return std::make_shared<T>(device, args...); };
}

// These functions borrow the device for the length of the call and keep no share of it. They take
// no timeout argument, so each request has the fixed 10 s.
void AddFreeFunctions(const bind::Table& vc) {
    // The return type is written out because the two returns differ in type. On failure the script
    // gets the error code, not the 0 that value starts with.
    vc.SetFunction("axi_read", [](UsbDevice& device, std::uint32_t address) -> Result<std::uint32_t> {
        std::uint32_t value = 0;
        if (const std::error_code ec = axi::ReadAddress(device, axi::Address(address), value, kDefaultTimeout))
            return ec;
        return value;
    });
    vc.SetFunction("axi_write", [](UsbDevice& device, std::uint32_t address, std::uint32_t value) {
        return axi::WriteAddress(device, axi::Address(address), value, kDefaultTimeout);
    });
    vc.SetFunction("axi_stream_start", [](UsbDevice& device) { return axi::StreamStart(device, kDefaultTimeout); });
    // The two I2C functions differ in the width of the register address: 0 to 255 here, 0 to 65535
    // in the next. The wrapper type around reg tells Transfer which width is meant.
    vc.SetFunction("i2c_transfer_8", [](UsbDevice& device, std::uint8_t address, std::uint8_t reg, ByteSpan& data) {
        return i2c::Transfer(device, i2c::DeviceAddress(address), i2c::RegisterAddress8(reg), data, kDefaultTimeout);
    });
    vc.SetFunction("i2c_transfer_16", [](UsbDevice& device, std::uint8_t address, std::uint16_t reg, ByteSpan& data) {
        return i2c::Transfer(device, i2c::DeviceAddress(address), i2c::RegisterAddress16(reg), data, kDefaultTimeout);
    });
    vc.SetFunction("gpio_set", [](UsbDevice& device, std::uint8_t pin, bool value) {
        return gpio::SetValue(device, pin, value, kDefaultTimeout);
    });
    // Result<bool> keeps a pin that reads false apart from a failed request, which a plain bool
    // could not do.
    vc.SetFunction("gpio_get", [](UsbDevice& device, std::uint8_t pin) -> Result<bool> {
        bool value = false;
        if (const std::error_code ec = gpio::GetValue(device, pin, value, kDefaultTimeout)) return ec;
        return value;
    });
}

template <class C>
void AddNames(bind::Usertype<C>& type) {
    // The deduced return type drops the reference of Names(), so the list is copied on each call
    // and the wrapper's own names, which FindId searches, stay out of the script's reach.
    type.Method("names", [](const C& items) { return items.Names(); });
}

void AddCommands(bind::StateView lua, const bind::Table& vc) {
    bind::Usertype<Commands> type(lua, vc, "Commands");
    type.Factories(Maker<Commands>())
        .Method("invoke",
                [](const Commands& c, const std::string& name, OptTimeout to) { return c.Invoke(name, Or10s(to)); })
        .Method("invoke_in", [](const Commands& c, const std::string& name, ByteSpan& data,
                                OptTimeout to) { return c.InvokeIn(name, data, Or10s(to)); })
        .Method("invoke_out", [](const Commands& c, const std::string& name, ByteSpan& data, OptTimeout to) {
            return c.InvokeOut(name, data, Or10s(to));
        });
    AddNames(type);
}

void AddStates(bind::StateView lua, const bind::Table& vc) {
    using R = velk::range::Range<int>;
    // Scripts can construct a range because get_limits fills one they pass in and returns just the
    // error code. The usual sequence is to make StateRange(0, 0), call get_limits with it, check
    // the code, then read min and max.
    bind::Usertype<R>(lua, vc, "StateRange")
        .Constructors<R(int, int)>()
        .Method("min", [](const R& r) { return r.Min(); })
        .Method("max", [](const R& r) { return r.Max(); });
    bind::Usertype<States> type(lua, vc, "States");
    type.Factories(Maker<States>())
        .Method("get_value",
                [](const States& s, const std::string& name, OptTimeout to) { return s.GetValue(name, Or10s(to)); })
        .Method("set_value", [](const States& s, const std::string& name, int value,
                                OptTimeout to) { return s.SetValue(name, value, Or10s(to)); })
        .Method("get_limits", [](const States& s, const std::string& name, R& limits, OptTimeout to) {
            return s.GetLimits(name, limits, Or10s(to));
        });
    AddNames(type);
}

bind::Table AddMonitors(bind::StateView lua, const bind::Table& vc) {
    using R = velk::range::Range<float>;
    bind::Usertype<R>(lua, vc, "MonitorRange")
        .Constructors<R(float, float)>()
        .Method("min", [](const R& r) { return r.Min(); })
        .Method("max", [](const R& r) { return r.Max(); });
    bind::Usertype<Monitors> type(lua, vc, "Monitors");
    type.Factories(Maker<Monitors>())
        .Method("get_value",
                [](const Monitors& m, const std::string& name, OptTimeout to) { return m.GetValue(name, Or10s(to)); })
        .Method("get_range", [](const Monitors& m, const std::string& name, R& range, OptTimeout to) {
            return m.GetRange(name, range, Or10s(to));
        });
    AddNames(type);
    // Handing out the type table lets other types be nested under Monitors. MonitorRange is not
    // nested: it sits beside Monitors in `Usb.VendorCmd`.
    return type.TypeTable();
}

void AddVersions(bind::StateView lua, const bind::Table& vc) {
    bind::Usertype<Versions> type(lua, vc, "Versions");
    type.Factories(Maker<Versions>())
        .Method("get_value",
                [](const Versions& v, const std::string& name, OptTimeout to) { return v.GetValue(name, Or10s(to)); });
    AddNames(type);
}

void AddSpi(bind::StateView lua, const bind::Table& vc) {
    bind::Usertype<spi::Stats>(lua, vc, "SpiStats")
        .ReadOnlyField("mode_faults", &spi::Stats::mode_faults)
        .ReadOnlyField("tx_underruns", &spi::Stats::tx_underruns)
        .ReadOnlyField("rx_overruns", &spi::Stats::rx_overruns)
        .ReadOnlyField("slave_mode_faults", &spi::Stats::slave_mode_faults)
        .ReadOnlyField("transferred", &spi::Stats::transferred)
        .ReadOnlyField("interrupts", &spi::Stats::interrupts);
    // The methods bound here take no timeout from the script. The two data methods go through
    // lambdas that accept the script's view by reference, while the C++ members take it by value;
    // both refer to the same bytes, so received data lands in the script's buffer.
    bind::Usertype<SpiBus>(lua, vc, "SpiBus")
        .Factories(Maker<SpiBus, std::uint8_t>())
        .Method("reset", &SpiBus::Reset)
        .Method("self_test", &SpiBus::SelfTest)
        .Method("start", &SpiBus::Start)
        .Method("stop", &SpiBus::Stop)
        .Method("clear_stats", &SpiBus::ClearStats)
        .Method("get_stats", &SpiBus::GetStats)
        .Method("transmit", [](const SpiBus& s, std::uint8_t cs, ByteSpan& data) { return s.Transmit(cs, data); })
        .Method("receive", [](const SpiBus& s, std::uint8_t cs, ByteSpan& data) { return s.Receive(cs, data); });
}

void AddVorn(bind::StateView lua, const bind::Table& vc) {
    bind::Usertype<ChipDimensions>(lua, vc, "ChipDimensions")
        .Field("rows", &ChipDimensions::rows)
        .Field("columns", &ChipDimensions::columns);
    // A geometry can be made empty or with given rows and columns, in that order. Scripts need to
    // make one themselves because get_chip_geometry writes into its argument and returns an error
    // code.
    bind::Usertype<ChipGeometry>(lua, vc, "ChipGeometry")
        .Factories([] { return std::make_shared<ChipGeometry>(); },
                   [](std::uint16_t rows, std::uint16_t columns) {
                       return std::make_shared<ChipGeometry>(rows, columns);
                   })
        .Method("dimensions", [](const ChipGeometry& g) { return Dimensions(g); })
        // A snapshot of the rows: pairs over it gives (row, row view), over a row (column, byte).
        .Method("iter",
                [](const ChipGeometry& g) { return std::vector<std::vector<std::uint8_t>>(g.begin(), g.end()); });
    bind::Usertype<Vorn>(lua, vc, "Vorn")
        .Factories(Maker<Vorn>())
        .Method("set_bias", &Vorn::SetBias)
        .Method("get_bias", &Vorn::GetBias)
        .Method("get_chip_geometry", &Vorn::GetChipGeometry)
        .Method("fsr_read", [](const Vorn& v, std::uint8_t chip, ByteSpan& fsr) { return v.FsrRead(chip, fsr); })
        .Method("fsr_write", [](const Vorn& v, std::uint8_t chip, ByteSpan& fsr) { return v.FsrWrite(chip, fsr); })
        .Method("get_chip_id", &Vorn::GetChipId)
        .Method("conf_matrix_write", &Vorn::ConfMatrixWrite)
        .Method("acquire_single", &Vorn::AcquireSingle)
        .Method("acquire_multi", &Vorn::AcquireMulti)
        .Method("acquire_abort", &Vorn::AcquireAbort);
}

// The table passed in is the Monitors type table, not `Usb.VendorCmd`, so scripts reach these
// types as `Monitors.Flags` and the like. Unlike the timeouts of the item wrappers, the one of
// start is a plain double and gets no default.
void AddUpdateReceiver(bind::StateView lua, const bind::Table& monitors) {
    bind::NewEnum<monitor::ValueType>(monitors, "ValueType",
                                      {{"Integer", monitor::ValueType::Integer}, {"Float", monitor::ValueType::Float}});
    // Scripts meet Flags as an argument of the update callbacks, so there is nothing for them to
    // construct.
    bind::Usertype<monitor::Flags>(lua, monitors, "Flags")
        .NoConstructor()
        .Method("is_warning", &monitor::Flags::IsWarning)
        .Method("is_error", &monitor::Flags::IsError)
        .Method("is_available", &monitor::Flags::IsAvailable);
    bind::Usertype<UpdateReceiver>(lua, monitors, "UpdateReceiver")
        .Factories([](const DevicePtr& device,
                      std::uint8_t endpoint) { return std::make_shared<UpdateReceiver>(device, endpoint); },
                   // nil: the receiver refuses it ("Device pointer is invalid").
                   [](UsbDevice* device, std::uint8_t endpoint) {
                       (void)device;
                       // The empty share makes the constructor throw std::invalid_argument, so a
                       // nil device fails with the receiver's own message.
                       return std::make_shared<UpdateReceiver>(nullptr, endpoint);
                   })
        .Method("start", [](UpdateReceiver& r, bind::StateView s, const bind::Object& observer,
                            const bind::Object& types, double timeout) { return r.Start(s, observer, types, timeout); })
        .Method("stop", &UpdateReceiver::Stop)
        .Method("is_running", &UpdateReceiver::IsRunning);
}

void AddCypress(bind::StateView lua, const bind::Table& vc) {
    using cypress::EepromDevice;
    bind::NewEnum<EepromDevice>(vc, "EepromDevice",
                                {{"Device0", EepromDevice::Device0},
                                 {"Device1", EepromDevice::Device1},
                                 {"Device2", EepromDevice::Device2},
                                 {"Device3", EepromDevice::Device3},
                                 {"Device4", EepromDevice::Device4},
                                 {"Device5", EepromDevice::Device5},
                                 {"Device6", EepromDevice::Device6},
                                 {"Device7", EepromDevice::Device7}});
    bind::Usertype<cypress::Version>(lua, vc, "CypressVersion")
        .ReadOnlyField("major", &cypress::Version::major)
        .ReadOnlyField("minor", &cypress::Version::minor)
        .ReadOnlyField("patch", &cypress::Version::patch)
        .ReadOnlyField("build", &cypress::Version::build);
    // RAM addresses are 32 bits wide and EEPROM addresses 16, so an EEPROM access starts at 65535
    // at most. The EEPROM methods take the chip first, as an EepromDevice value, then the address.
    bind::Usertype<Cypress>(lua, vc, "Cypress")
        .Factories(Maker<Cypress>())
        .Method("get_id", [](const Cypress& c, OptTimeout to) { return c.GetId(Or10s(to)); })
        .Method("get_version", [](const Cypress& c, OptTimeout to) { return c.GetVersion(Or10s(to)); })
        .Method("reset", [](const Cypress& c, OptTimeout to) { return c.Reset(Or10s(to)); })
        .Method("read_ram", [](const Cypress& c, std::uint32_t address, ByteSpan& data,
                               OptTimeout to) { return c.ReadRam(address, data, Or10s(to)); })
        .Method("write_ram", [](const Cypress& c, std::uint32_t address, ByteSpan& data,
                                OptTimeout to) { return c.WriteRam(address, data, Or10s(to)); })
        .Method("read_eeprom", [](const Cypress& c, EepromDevice eeprom, std::uint16_t address, ByteSpan& data,
                                  OptTimeout to) { return c.ReadEeprom(eeprom, address, data, Or10s(to)); })
        .Method("write_eeprom", [](const Cypress& c, EepromDevice eeprom, std::uint16_t address, ByteSpan& data,
                                   OptTimeout to) { return c.WriteEeprom(eeprom, address, data, Or10s(to)); });
}

}  // namespace

// The state lock is not looked up here but in UpdateReceiver::Start. A state without one can still
// use the other bindings; starting a receiver in it returns an invalid-argument error.
std::error_code AddLibraryBindings(velk::lua::bind::StateView lua) {
    // Existing tables are reused, so entries that other libraries have put in `Usb` are kept.
    const bind::Table vc = lua.Globals().GetOrCreateTable(LUA_LIB_ROOT_NAME).GetOrCreateTable(LUA_LIB_VENDORCMD_NAME);
    AddFreeFunctions(vc);
    AddCommands(lua, vc);
    AddStates(lua, vc);
    const bind::Table monitors = AddMonitors(lua, vc);
    AddVersions(lua, vc);
    AddSpi(lua, vc);
    AddVorn(lua, vc);
    AddUpdateReceiver(lua, monitors);
    AddCypress(lua, vc);
    // No step above reports through an error code, so a normal return always means success.
    return {};
}

}  // namespace velk::usb::vendor_cmd
