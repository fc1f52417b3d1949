#pragma once

// Trigger objects: each programs and drives the chip's shutter on one front end for one trigger
// mode. Shutter durations count ticks of the 40 MHz shutter clock in the 32-bit state TPX_SHUT_DUR.

#include <chrono>
#include <cstdint>
#include <system_error>

#include "velk/sdk/items.hpp"

namespace velk::sdk::trigger {

enum class Type : std::uint8_t {
    Invalid = 0,
    InternalStartShutterDuration = 1,
    InternalStartContinuous = 2,
    ExternalStartShutterDuration = 3,
    ExternalStartExternalStopLevel = 4,
    ExternalStartExternalStopEdge = 5,
};

using Seconds = std::chrono::duration<double>;

// The longest programmable shutter: 0xFFFFFFFF ticks of 25 ns.
inline constexpr double kShutterTicksPerSecond = 4e7;
inline constexpr double kMaxShutterSeconds = 4294967295.0 / kShutterTicksPerSecond;

// Whether a duration can be programmed at all: finite and not negative.
bool IsValidDuration(Seconds duration) noexcept;
// The duration in shutter ticks; EINVAL (nothing stored) for an invalid duration or one whose
// ticks do not fit in 32 bits.
std::error_code ToTicks(Seconds duration, std::uint32_t& ticks) noexcept;

class InternalTrigger {
public:
    InternalTrigger(Type kind, Commands& commands, States& states) noexcept
        : kind(kind), commands(&commands), states(&states) {}
    virtual ~InternalTrigger() = default;
    InternalTrigger(const InternalTrigger&) = delete;
    InternalTrigger& operator=(const InternalTrigger&) = delete;

    virtual std::error_code Fire() = 0;
    virtual std::error_code Stop() = 0;
    virtual std::error_code Reset() = 0;
    // Stores the duration; refuses (EINVAL, nothing stored) a negative or non-finite one.
    virtual std::error_code SetShutterDuration(Seconds duration);

    Type kind;
    double shutter_duration = 0.0;
    Commands* commands;
    States* states;
};

class ExternalTrigger {
public:
    ExternalTrigger(Type kind, Commands& commands, States& states) noexcept
        : kind(kind), commands(&commands), states(&states) {}
    virtual ~ExternalTrigger() = default;
    ExternalTrigger(const ExternalTrigger&) = delete;
    ExternalTrigger& operator=(const ExternalTrigger&) = delete;

    virtual std::error_code Stop() = 0;
    virtual std::error_code Reset() = 0;
    virtual std::error_code SetShutterDuration(Seconds duration);

    Type kind;
    double shutter_duration = 0.0;
    Commands* commands;
    States* states;
};

// Timepix2 front ends (the Brask and Tavin families behave identically).
class IntSingleTpx2 : public InternalTrigger {
public:
    IntSingleTpx2(Commands& commands, States& states) noexcept
        : InternalTrigger(Type::InternalStartShutterDuration, commands, states) {}
    std::error_code Fire() override;
    std::error_code Stop() override;
    std::error_code Reset() override;
};

class IntContTpx2 : public InternalTrigger {
public:
    IntContTpx2(Commands& commands, States& states) noexcept
        : InternalTrigger(Type::InternalStartContinuous, commands, states) {}
    std::error_code Fire() override;
    std::error_code Stop() override;
    std::error_code Reset() override;
    // Raises a duration below 200 us to 200 us (with a warning).
    std::error_code SetShutterDuration(Seconds duration) override;
};

class ExtTpx2 : public ExternalTrigger {
public:
    ExtTpx2(Commands& commands, States& states) noexcept
        : ExternalTrigger(Type::ExternalStartExternalStopEdge, commands, states) {}
    std::error_code Stop() override;
    std::error_code Reset() override;
};

class IntSingleBrask final : public IntSingleTpx2 {
    using IntSingleTpx2::IntSingleTpx2;
};
class IntSingleTavin final : public IntSingleTpx2 {
    using IntSingleTpx2::IntSingleTpx2;
};
class IntContBrask final : public IntContTpx2 {
    using IntContTpx2::IntContTpx2;
};
class IntContTavin final : public IntContTpx2 {
    using IntContTpx2::IntContTpx2;
};
class ExtBrask final : public ExtTpx2 {
    using ExtTpx2::ExtTpx2;
};
class ExtTavin final : public ExtTpx2 {
    using ExtTpx2::ExtTpx2;
};

// Timepix3 extended front end: the immediate-shutter command opens the shutter, the stop command
// closes it.
class IntSingleOrvid final : public InternalTrigger {
public:
    // Attempts of TPX_SHUT_STOP before Stop gives up with the last failure.
    static constexpr int kStopAttempts = 10;

    IntSingleOrvid(Commands& commands, States& states) noexcept
        : InternalTrigger(Type::InternalStartShutterDuration, commands, states) {}
    std::error_code Fire() override;
    std::error_code Stop() override;
    std::error_code Reset() override;
};

class ExtOrvid final : public ExternalTrigger {
public:
    ExtOrvid(Type kind, Commands& commands, States& states) noexcept : ExternalTrigger(kind, commands, states) {}
    std::error_code Stop() override;
    std::error_code Reset() override;
};

}  // namespace velk::sdk::trigger
