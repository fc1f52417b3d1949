/*
 * Turns the shutter settings of Timepix2 and Timepix3 front ends into device commands and state
 * writes. SetShutterDuration only checks and stores seconds in the trigger object; Reset converts
 * them to 25 ns ticks and sends them, so a new duration reaches the device at the next Reset and
 * Reset has to come before firing. The Timepix2 external trigger stands apart: it programs zero
 * ticks whatever is stored. Sequences of device calls end at the first failure, which is logged
 * and returned, while the Timepix3 single trigger repeats its stop command and accepts a time-out
 * as a successful firing.
 */
#include <array>
#include <cmath>

#include "velk/log.hpp"
#include "velk/module_errors.hpp"
#include "velk/sdk/modules/triggers.hpp"

namespace velk::sdk::trigger {

namespace {

// 200 µs, which is 8000 ticks. The comparison in IntContTpx2::SetShutterDuration spells the same
// limit as 200 in microseconds, so both have to change together.
constexpr double kMinContinuousSeconds = 2e-4;

// Logs `format` (with the category and message placeholders) for a failure and hands it back.
std::error_code Failed(const char* format, const std::error_code& ec) {
    VELK_LOG_ERROR(format, ec.category().name(), ec.message().c_str());
    return ec;
}

// The state takes a signed int, so tick counts above 0x7FFFFFFF travel as negative numbers with
// the same 32 bits: 4294967295 is passed as -1.
std::error_code SetDuration(States& states, std::uint32_t ticks) {
    return states.SetValue("TPX_SHUT_DUR", static_cast<int>(ticks));
}

std::error_code ExternalShutter(Commands& commands, bool on) {
    const std::array<std::uint8_t, 1> value = {static_cast<std::uint8_t>(on ? 1 : 0)};
    return commands.InvokeOut("TPX_SHUT_EXT", value);
}

// The ticks of a stored duration (the setters refuse what does not convert).
std::error_code StoredTicks(double seconds, std::uint32_t& ticks) {
    // The setters check only for a finite, non-negative number, so a duration that is too long is
    // first refused here: 200 s would need 8000000000 ticks.
    const std::error_code ec = ToTicks(Seconds(seconds), ticks);
    if (ec) VELK_LOG_ERROR("Shutter duration %f s cannot be programmed.", seconds);
    return ec;
}

}  // namespace

// Zero is valid. The finiteness test is needed because positive infinity would pass the comparison
// with 0.0.
bool IsValidDuration(Seconds duration) noexcept { return std::isfinite(duration.count()) && duration.count() >= 0.0; }

std::error_code ToTicks(Seconds duration, std::uint32_t& ticks) noexcept {
    if (!IsValidDuration(duration)) return Errc(std::errc::invalid_argument);
    const double raw = duration.count() * kShutterTicksPerSecond;
    // The limit is 2^32 and is tested before the cast, since converting a double that does not fit
    // the integer type is undefined. 107.374182375 s gives 4294967295 and passes; 108 s gives
    // 4320000000 and is refused with `ticks` untouched.
    if (raw >= 4294967296.0) return Errc(std::errc::invalid_argument);
    // The cast drops the fraction, so a duration is never rounded up: 30 ns is 1.2 ticks and
    // becomes 1.
    ticks = static_cast<std::uint32_t>(static_cast<std::int64_t>(raw));
    return {};
}

std::error_code InternalTrigger::SetShutterDuration(Seconds duration) {
    // A refused duration leaves the stored one in place. There is no upper limit at this point
    // because the tick range is checked in Reset.
    if (!IsValidDuration(duration)) {
        VELK_LOG_ERROR("Invalid shutter duration %f s: it must be a finite, non-negative number.", duration.count());
        return Errc(std::errc::invalid_argument);
    }
    shutter_duration = duration.count();
    return {};
}

std::error_code ExternalTrigger::SetShutterDuration(Seconds duration) {
    if (!IsValidDuration(duration)) {
        VELK_LOG_ERROR("Invalid shutter duration %f s: it must be a finite, non-negative number.", duration.count());
        return Errc(std::errc::invalid_argument);
    }
    shutter_duration = duration.count();
    return {};
}

// ------------------------------------------------------------------------------------------------
// Timepix2 front ends

std::error_code IntSingleTpx2::Fire() {
    if (std::error_code ec = commands->Invoke("TPX_TRIG_SINGLE"))
        return Failed("Failed to fire the single trigger - %s: %s.", ec);
    return {};
}

std::error_code IntSingleTpx2::Stop() {
    if (std::error_code ec = commands->Invoke("TPX_TRIG_ABORT"))
        return Failed("Failed to abort the single trigger - %s: %s.", ec);
    return {};
}

std::error_code IntSingleTpx2::Reset() {
    std::uint32_t ticks = 0;
    // The conversion comes before any device call, so a duration that does not fit leaves the
    // device as it was.
    if (std::error_code ec = StoredTicks(shutter_duration, ticks)) return ec;
    if (std::error_code ec = SetDuration(*states, ticks))
        return Failed("Failed to configure the shutter duration - %s: %s.", ec);
    // ExtTpx2::Reset leaves the external shutter enabled, so an internal trigger has to switch it
    // off again when it takes over.
    if (std::error_code ec = ExternalShutter(*commands, false))
        return Failed("Failed to disable the external shutter - %s: %s.", ec);
    return {};
}

std::error_code IntContTpx2::Fire() {
    if (std::error_code ec = commands->Invoke("TPX_TRIG_CONT"))
        return Failed("Failed to fire the continuous trigger - %s: %s.", ec);
    return {};
}

std::error_code IntContTpx2::Stop() {
    if (std::error_code ec = commands->Invoke("TPX_TRIG_ABORT"))
        return Failed("Failed to stop the trigger - %s: %s.", ec);
    return {};
}

std::error_code IntContTpx2::Reset() {
    std::uint32_t ticks = 0;
    if (std::error_code ec = StoredTicks(shutter_duration, ticks)) return ec;
    if (std::error_code ec = SetDuration(*states, ticks))
        return Failed("Failed to configure the shutter duration - %s: %s.", ec);
    if (std::error_code ec = ExternalShutter(*commands, false))
        return Failed("Failed to disable the shutter - %s: %s.", ec);
    return {};
}

std::error_code IntContTpx2::SetShutterDuration(Seconds duration) {
    // Validity is tested first so that a negative duration is not lifted to the minimum but
    // reaches the base setter, which refuses it. A valid 50 µs, or zero, becomes 200 µs.
    if (IsValidDuration(duration) && duration.count() * 1e6 < 200) {
        VELK_LOG_WARN("Cannot set shutter duration shorter than %d, clamping to %d.", 200, 200);
        duration = Seconds(kMinContinuousSeconds);
    }
    return InternalTrigger::SetShutterDuration(duration);
}

std::error_code ExtTpx2::Stop() {
    // The external shutter is switched off before the abort. If that fails, the abort is not sent
    // and the caller gets the first error.
    if (std::error_code ec = ExternalShutter(*commands, false))
        return Failed("Failed to disable the external shutter - %s: %s.", ec);
    if (std::error_code ec = commands->Invoke("TPX_TRIG_ABORT"))
        return Failed("Failed to abort the acquisition on the device - %s: %s.", ec);
    return {};
}

std::error_code ExtTpx2::Reset() {
    // The stored duration is ignored and zero is written, replacing what an internal trigger may
    // have left. The external shutter is enabled only after that write succeeded.
    if (std::error_code ec = SetDuration(*states, 0))
        return Failed("Failed to reset the shutter duration - %s: %s.", ec);
    if (std::error_code ec = ExternalShutter(*commands, true))
        return Failed("Failed to enable the external shutter - %s: %s.", ec);
    return {};
}

// ------------------------------------------------------------------------------------------------
// Timepix3 extended front end

std::error_code IntSingleOrvid::Fire() {
    const std::error_code ec = commands->Invoke("TPX_SHUT_IMM");
    // The firmware answers with a time-out while the shutter is still open: the shutter was fired.
    if (!ec || ec == std::errc::timed_out) return {};
    return Failed("Failed to fire the single trigger - %s: %s.", ec);
}

std::error_code IntSingleOrvid::Stop() {
    std::error_code ec;
    // Each failed attempt is logged and followed directly by the next, without a pause. One
    // success ends the loop with no error; otherwise the error of the last attempt is returned.
    for (int attempt = 0; attempt < kStopAttempts; ++attempt) {
        ec = commands->Invoke("TPX_SHUT_STOP");
        if (!ec) return {};
        Failed("Failed to stop the single trigger - %s: %s.", ec);
    }
    VELK_LOG_ERROR("The device did not stop the single trigger after %d attempts.", kStopAttempts);
    return ec;
}

std::error_code IntSingleOrvid::Reset() {
    std::uint32_t ticks = 0;
    if (std::error_code ec = StoredTicks(shutter_duration, ticks)) return ec;
    VELK_LOG_INFO("Setting single internal trigger for %.03fs, ticks: %u", shutter_duration, ticks);
    if (std::error_code ec = SetDuration(*states, ticks))
        return Failed("Failed to reset the single trigger - %s: %s.", ec);
    return {};
}

std::error_code ExtOrvid::Stop() {
    if (std::error_code ec = commands->Invoke("TPX_SHUT_STOP"))
        return Failed("Failed to stop the external trigger - %s: %s.", ec);
    return {};
}

std::error_code ExtOrvid::Reset() {
    std::uint32_t ticks = 0;
    if (std::error_code ec = StoredTicks(shutter_duration, ticks)) return ec;
    // The external shutter is selected before the duration is written, the reverse of
    // ExtTpx2::Reset. If the write then fails, the external selection has already been made.
    if (std::error_code ec = commands->Invoke("TPX_SHUT_EXT"))
        return Failed("Failed to reset the external trigger - %s: %s.", ec);
    if (std::error_code ec = SetDuration(*states, ticks))
        return Failed("Failed to reset the external trigger - %s: %s.", ec);
    return {};
}

}  // namespace velk::sdk::trigger
