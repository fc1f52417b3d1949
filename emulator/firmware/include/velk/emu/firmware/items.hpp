#pragma once

// The named items of a board as configurable tables: commands (0x01), versions (0x02), states
// (0x03) and monitors (0x05). An item's id is its position in its table; wValue selects the form:
//
//   commands  0 count (uint32) | 1 name (33-byte text) | 2 invoke (OUT or IN data stage)
//   versions  0 count | 1 name | 2 version text (33 bytes)
//   states    0 count | 1 name | 2 value (int32) | 3 set value (OUT int32) | 4 limits (int32 min, max)
//   monitors  0 count | 1 name | 2 value (float32) | 3 range (float32 min, max)
//
// An id beyond the table is refused with the firmware status "bad index", an unknown form with
// "parameters invalid", a state value outside its limits with "parameters invalid", a write to a
// read-only state with "not supported". Texts longer than 32 characters are cut (the 33rd byte is
// always NUL). Items are found by their exact name.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/emu/firmware/answer.hpp"

namespace velk::emu::firmware {

inline constexpr std::uint8_t kCommandRequest = 0x01;
inline constexpr std::uint8_t kVersionRequest = 0x02;
inline constexpr std::uint8_t kStateRequest = 0x03;
inline constexpr std::uint8_t kMonitorRequest = 0x05;
inline constexpr std::size_t kTextSize = 33;

template <typename T>
struct Limits {
    T min{};
    T max{};
};

class NamedItems : public Piece {
public:
    // A command invocation: IN commands fill `data` (wLength bytes) and answer Done(bytes);
    // OUT commands receive their data stage in `data`.
    using CommandHandler = std::function<Answer(const Setup& setup, std::span<std::uint8_t> data)>;
    // Checks (and may refuse) a new state value before it is stored.
    using StateSetter = std::function<DeviceError(int value)>;
    // Computes a value when it is read (instead of the stored one).
    using StateGetter = std::function<int()>;
    using MonitorGetter = std::function<float()>;

    struct CommandInfo {
        std::string name;
        CommandHandler handler;  // null: OUT invocations succeed, IN ones are refused
        std::uint64_t invocations = 0;
        std::vector<std::uint8_t> last_data;  // data stage of the last OUT invocation
    };
    struct StateInfo {
        std::string name;
        int value = 0;
        Limits<int> limits;
        bool writable = true;
        StateSetter setter;
        StateGetter getter;
        std::uint64_t writes = 0;
    };
    struct MonitorInfo {
        std::string name;
        float value = 0.0f;
        Limits<float> range;
        MonitorGetter getter;
    };
    struct VersionInfo {
        std::string name;
        std::string text;
    };

    // Each returns the new item's id (its position).
    std::uint16_t AddCommand(std::string name, CommandHandler handler = {});
    std::uint16_t AddState(std::string name, int value, Limits<int> limits, bool writable = true,
                           StateSetter setter = {}, StateGetter getter = {});
    std::uint16_t AddMonitor(std::string name, float value, Limits<float> range, MonitorGetter getter = {});
    std::uint16_t AddVersion(std::string name, std::string text);

    // Takes an item off its table, as a board built without it; the items behind it move up one
    // id. False for an unknown name.
    bool RemoveCommand(std::string_view name);
    bool RemoveVersion(std::string_view name);

    // Lookups by exact name.
    std::optional<std::uint16_t> CommandId(std::string_view name) const;
    std::optional<std::uint16_t> StateId(std::string_view name) const;
    std::optional<std::uint16_t> MonitorId(std::string_view name) const;
    std::optional<std::uint16_t> VersionId(std::string_view name) const;

    // Copies of the items (nullopt for an unknown name).
    std::optional<CommandInfo> Command(std::string_view name) const;
    std::optional<StateInfo> State(std::string_view name) const;
    std::vector<MonitorInfo> Monitors() const;

    // Changes of item values by name; false for an unknown name.
    bool SetStateValue(std::string_view name, int value);
    bool SetMonitorValue(std::string_view name, float value);
    bool SetCommandHandler(std::string_view name, CommandHandler handler);

    std::vector<std::uint8_t> Requests() const override;
    Answer Handle(const Setup& setup, std::span<std::uint8_t> data) override;

private:
    Answer HandleCommand(const Setup& setup, std::span<std::uint8_t> data);
    Answer HandleVersion(const Setup& setup, std::span<std::uint8_t> data);
    Answer HandleState(const Setup& setup, std::span<std::uint8_t> data);
    Answer HandleMonitor(const Setup& setup, std::span<std::uint8_t> data);

    mutable std::mutex mutex_;
    std::vector<CommandInfo> commands_;
    std::vector<StateInfo> states_;
    std::vector<MonitorInfo> monitors_;
    std::vector<VersionInfo> versions_;
};

}  // namespace velk::emu::firmware
