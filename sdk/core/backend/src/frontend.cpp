/*
 * Selects and programs shutter triggers on two families of front ends, and sets the bit depth of a
 * pipeline. ConfigTrigger records the type, passes a shutter duration to the matching trigger
 * object if the type uses one, and finishes with that object's Reset; GetTrigger then hands out a
 * pointer to the object for the recorded type. The front end keeps ownership of the triggers.
 * Durations that are too long are shortened with a warning by Tpx2Frontend but refused by Orvid.
 */
#include "velk/sdk/modules/frontend.hpp"

#include <array>
#include <chrono>
#include <sstream>

#include "velk/log.hpp"
#include "velk/module_errors.hpp"
#include "velk/sdk/modules/backend.hpp"

namespace velk::sdk {

namespace {

using trigger::Type;

DeviceModule::ItemSets Requirements(Commands& commands, States& states, std::vector<std::string> command_names) {
    DeviceModule::ItemSets sets;
    sets.commands.emplace(std::ref(commands), std::move(command_names));
    // Both families need this state, so only the command names are left to the caller.
    sets.states.emplace(std::ref(states), std::vector<std::string>{"TPX_SHUT_DUR"});
    return sets;
}

// The longest shutter as the standard stream output of durations writes it.
const std::string& MaxShutterText() {
    // Built on first use and kept for the life of the program, so the c_str() pointers that
    // callers pass to the log stay valid.
    static const std::string text = [] {
        // One tick is 25 ns, so 4294967295 ticks are about 107.37 s. The stream writes the count
        // with its unit, as 4294967295[1/40000000]s.
        constexpr std::chrono::duration<unsigned, std::ratio<1, 40000000>> kMax{0xFFFFFFFFu};
        std::ostringstream out;
        out << kMax;
        return out.str();
    }();
    return text;
}

std::error_code InvalidDuration(std::chrono::duration<double> seconds) {
    VELK_LOG_ERROR("Invalid shutter duration %f s: it must be a finite, non-negative number.", seconds.count());
    return Errc(std::errc::invalid_argument);
}

}  // namespace

// The base class is initialised before commands_, so the lambda has to work from the constructor
// parameter and not from the member.
TavinPipeline::TavinPipeline(Commands& commands)
    : IFrontendPipeline(
          [&] {
              DeviceModule::ItemSets sets;
              sets.commands.emplace(std::ref(commands), std::vector<std::string>{"PIPELINE_BPP"});
              return sets;
          }(),
          false),
      commands_(commands) {}

std::error_code TavinPipeline::SetBitDepth(FrontendPipelineBitDepth depth) {
    // The enumerator's numeric value is itself the byte sent, so renumbering the enum would change
    // what the device receives.
    const std::array<std::uint8_t, 1> byte = {static_cast<std::uint8_t>(depth)};
    if (std::error_code ec = commands_.InvokeOut("PIPELINE_BPP", byte)) {
        VELK_LOG_ERROR("%s - %s: %s.", "Failed to configure the pipeline bit depth", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    VELK_LOG_DEBUG("Pipeline configured for %s.", BitDepthName(static_cast<std::uint8_t>(depth)));
    return {};
}

// ------------------------------------------------------------------------------------------------
// Timepix2 front ends

Tpx2Frontend::Tpx2Frontend(Commands& commands, States& states, std::unique_ptr<trigger::InternalTrigger> single,
                           std::unique_ptr<trigger::ExternalTrigger> external,
                           std::unique_ptr<trigger::InternalTrigger> continuous, const char* clamp_warning)
    : IFrontend(Requirements(commands, states, {"TPX_SHUT_EXT", "TPX_TRIG_SINGLE", "TPX_TRIG_CONT"}), false),
      single_(std::move(single)),
      external_(std::move(external)),
      continuous_(std::move(continuous)),
      clamp_warning_(clamp_warning) {}

// Returns the empty alternative when type_ is none of the three handled types. ConfigTrigger does
// not replace the trigger objects, so a pointer obtained earlier survives a change of type.
TriggerRef Tpx2Frontend::GetTrigger() {
    switch (type_) {
        case Type::InternalStartShutterDuration: return single_.get();
        case Type::InternalStartContinuous: return continuous_.get();
        case Type::ExternalStartExternalStopEdge: return external_.get();
        default: return std::monostate{};
    }
}

// Has to agree with the switches in GetTrigger and ConfigTrigger, which handle the same three
// types.
std::set<trigger::Type> Tpx2Frontend::SupportedTriggers() const {
    return {Type::InternalStartShutterDuration, Type::InternalStartContinuous, Type::ExternalStartExternalStopEdge};
}

std::error_code Tpx2Frontend::ConfigTrigger(trigger::Type type, std::chrono::duration<double> seconds) {
    // A refusal leaves the configured type as it was; once the device is being programmed the new
    // type is the configured one, also when the device then fails.
    trigger::InternalTrigger* internal = nullptr;
    switch (type) {
        case Type::InternalStartShutterDuration: internal = single_.get(); break;
        case Type::InternalStartContinuous: internal = continuous_.get(); break;
        case Type::ExternalStartExternalStopEdge:
            // The external trigger uses no duration.
            type_ = type;
            return external_->Reset();
        default: return Errc(std::errc::invalid_argument);
    }
    // Comes before the limit test because a NaN compares false there and would slip through, and
    // an infinite duration would be shortened as if it were merely long.
    if (!trigger::IsValidDuration(seconds)) return InvalidDuration(seconds);
    // Compared as floating point, since the tick count may not fit in 32 bits yet. Exactly
    // 4294967295 ticks pass unchanged.
    if (seconds.count() * trigger::kShutterTicksPerSecond > 4294967295.0) {
        const std::string& text = MaxShutterText();
        // The stored message is itself the format string. One front end's text has two
        // placeholders and the other's has one, where the second argument is simply ignored.
        VELK_LOG_WARN(clamp_warning_, text.c_str(), text.c_str());
        seconds = std::chrono::duration<double>(trigger::kMaxShutterSeconds);
    }
    if (std::error_code ec = internal->SetShutterDuration(seconds)) return ec;
    type_ = type;
    return internal->Reset();
}

// Differs from Tavin in its trigger classes and warning text, while the logic stays in
// Tpx2Frontend. The warning is a string literal, so the pointer kept by the base class remains
// valid.
Brask::Brask(Commands& commands, States& states)
    : Tpx2Frontend(commands, states, std::make_unique<trigger::IntSingleBrask>(commands, states),
                   std::make_unique<trigger::ExtBrask>(commands, states),
                   std::make_unique<trigger::IntContBrask>(commands, states),
                   "Cannot set more than %s for internal trigger. Adjusting shutter duration to %s.") {}

Tavin::Tavin(Commands& commands, States& states)
    : Tpx2Frontend(commands, states, std::make_unique<trigger::IntSingleTavin>(commands, states),
                   std::make_unique<trigger::ExtTavin>(commands, states),
                   std::make_unique<trigger::IntContTavin>(commands, states),
                   "Specified shutter duration exceeds allowed maximum of %s. Setting shutter to maximum."),
      pipeline_(commands) {}

// ------------------------------------------------------------------------------------------------
// Timepix3 extended front end

Orvid::Orvid(Commands& commands, States& states)
    : IFrontend(Requirements(commands, states, {"TPX_SHUT_EXT", "TPX_SHUT_IMM", "TPX_SHUT_STOP"}), false),
      commands_(commands),
      states_(states),
      single_(commands, states) {}

TriggerRef Orvid::GetTrigger() {
    switch (type_) {
        case Type::ExternalStartShutterDuration:
        case Type::ExternalStartExternalStopLevel:
        case Type::ExternalStartExternalStopEdge:
            // Reached with no object when ConfigTrigger recorded an external type but then refused
            // its duration.
            if (!external_) {
                VELK_LOG_ERROR("External trigger not configured!");
                return std::monostate{};
            }
            // The cast to the base class picks the general external alternative of the result
            // instead of naming the concrete class.
            return static_cast<trigger::ExternalTrigger*>(external_.get());
        case Type::InternalStartShutterDuration: return static_cast<trigger::InternalTrigger*>(&single_);
        default: return std::monostate{};
    }
}

std::set<trigger::Type> Orvid::SupportedTriggers() const {
    return {Type::InternalStartShutterDuration, Type::ExternalStartShutterDuration,
            Type::ExternalStartExternalStopLevel, Type::ExternalStartExternalStopEdge};
}

std::error_code Orvid::ConfigTrigger(trigger::Type type, std::chrono::duration<double> seconds) {
    // Unlike in Tpx2Frontend, the type is recorded before any check, so a refused call still
    // changes it.
    type_ = type;
    // Destroys the previous external trigger, so pointers that GetTrigger returned for it must not
    // be used after this call, whatever its outcome.
    external_.reset();
    // Durations whose ticks do not fit in the 32-bit state are refused, not cut.
    const bool timed = type == Type::InternalStartShutterDuration || type == Type::ExternalStartShutterDuration;
    if (timed) {
        std::uint32_t ticks = 0;
        // Only the success of the conversion matters here; ticks is not used further. For the
        // untimed types seconds is not examined at all.
        if (trigger::ToTicks(seconds, ticks)) {
            VELK_LOG_ERROR("Shutter duration %f s is not programmable: it must lie between 0 and %s.", seconds.count(),
                           MaxShutterText().c_str());
            return Errc(std::errc::invalid_argument);
        }
    }
    switch (type) {
        case Type::InternalStartShutterDuration:
            if (std::error_code ec = single_.SetShutterDuration(seconds)) return ec;
            return single_.Reset();
        case Type::ExternalStartShutterDuration:
        case Type::ExternalStartExternalStopLevel:
        case Type::ExternalStartExternalStopEdge:
            // The trigger receives its type on construction, so each external configuration builds
            // a new one.
            external_ = std::make_unique<trigger::ExtOrvid>(type, commands_, states_);
            // Of the three external types only this one takes a duration, and it has passed the
            // tick check above.
            if (type == Type::ExternalStartShutterDuration) {
                if (std::error_code ec = external_->SetShutterDuration(seconds)) return ec;
            }
            return external_->Reset();
        // type_ already holds the unsupported value at this point, so GetTrigger returns the empty
        // alternative until a supported type is configured.
        default:
            VELK_LOG_ERROR("Invalid Tpx3 trigger type: %hhd", static_cast<signed char>(type));
            return Errc(std::errc::invalid_argument);
    }
}

}  // namespace velk::sdk
