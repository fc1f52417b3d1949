#pragma once

// A board firmware with the power side of a board kind: the power tree, the temperature loop, the
// bias source, the versions the power sequences log, every monitor of the board (in the board's
// order and with its value type) with a pusher on interrupt IN 0x82, and the EEPROM on I2C.
// Requests 0x01-0x05 may be refused per item name (FailRead) through the firmware hook.
//
//   auto board = std::make_shared<PowerBoard>(BoardKind::HalvexTpx3);
//   board->tree->SetTiming("PG_VDD", {.never = true});
//   auto dev = bus.Plug(board);

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/emu/firmware/controllers.hpp"
#include "velk/emu/firmware/items.hpp"
#include "velk/emu/firmware/peripherals.hpp"
#include "velk/emu/firmware/power/eeprom.hpp"
#include "velk/emu/firmware/power/power_tree.hpp"
#include "velk/emu/firmware/vendor_firmware.hpp"

namespace velk::emu::firmware::power {

inline constexpr std::uint8_t kMonitorEndpoint = 0x82;

// Monitor value types as the host's tables give them: 1 integer, 2 float.
enum class MonitorType : std::uint8_t { Integer = 1, Float = 2 };

// Every monitor of a board kind, in the board's order.
std::vector<std::pair<std::string, MonitorType>> BoardMonitors(BoardKind kind);
// The descriptors of a board kind (product code, USB release, endpoints 0x81, 0x82, 0x01).
DeviceSpec PowerBoardSpec(BoardKind kind);

class PowerBoard : public VendorFirmware {
public:
    struct Options {
        TemperatureLoop::Options temperature{};
        BiasSource::Options bias{};
        bool halvex_version = true;  // the read-out boards' "Halvex" component
        bool vorn_version = true;    // the Vorn board's "VORN" component
    };
    PowerBoard(BoardKind kind, Options options);
    explicit PowerBoard(BoardKind kind) : PowerBoard(kind, DefaultOptions(kind)) {}
    static Options DefaultOptions(BoardKind kind);

    const std::shared_ptr<NamedItems> items = std::make_shared<NamedItems>();
    const std::shared_ptr<I2cBus> i2c = std::make_shared<I2cBus>();
    const std::shared_ptr<PowerTree> tree;
    const std::shared_ptr<TemperatureLoop> temperature;
    const std::shared_ptr<BiasSource> bias;
    const std::shared_ptr<Eeprom24cs512> eeprom = std::make_shared<Eeprom24cs512>();
    const std::shared_ptr<MonitorPusher> pusher = std::make_shared<MonitorPusher>(64);

    // Refuses the next `times` reads of an item with `error`: form 2 the value (state value,
    // monitor value or version text), 4 a state's limits, 3 a monitor's range.
    void FailRead(std::string_view name, DeviceError error, unsigned times = 1, std::uint16_t form = 2);

    // Pushes one monitor value.
    bool PushValue(std::string_view monitor, float value, std::uint32_t time, std::uint8_t flags = 0x01);

private:
    std::optional<Answer> Intercept(const Setup& setup, std::span<std::uint8_t> data);

    std::mutex mutex_;
    struct ReadFailure {
        DeviceError error;
        unsigned times = 0;
        std::uint16_t form = 2;
    };
    std::map<std::string, ReadFailure, std::less<>> read_failures_;
};

}  // namespace velk::emu::firmware::power
