#pragma once

// Back-end and front-end registers of the emulated boards as named items: the trigger input and
// output of the read-out board's back end with its ready and polarity bits and main clock, the data
// pipeline's bit depth, and the shutter of the chip boards with a clock of its own (emulated time:
// the shutter closes when the test advances the clock past its duration).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/emu/firmware/items.hpp"

namespace velk::emu::firmware::flash {

// Adds every named command that is still missing with `handler`, replacing the handler of those
// that exist.
void InstallCommand(NamedItems& items, const std::string& name, NamedItems::CommandHandler handler);
// Adds a state that is still missing (full int range, writable); an existing one is kept.
void EnsureState(NamedItems& items, const std::string& name, int value, Limits<int> limits);

// The read-out board's back end. Commands TRIG_I_1PULSE / TRIG_I_LEVEL / TRIG_I_EDGE (trigger
// input), TRIG_O_DISABLE / TRIG_O_LEVEL / TRIG_O_EDGE / TRIG_O_1PULSE (trigger output), all without
// data, and MAIN_CLK_SETUP (4 bytes: clock output, 12 bytes: clock input); states READY_IO_EN,
// SYNC_IO_ACT_LOW (bits 0-1), DETECTOR_EN and MAIN_CLK.
class BackendRegisters {
public:
    void Install(NamedItems& items);
    // Refuses a command with this error from now on (zero error: serve it again).
    void SetFailure(const std::string& command, DeviceError error);

    std::string TriggerInput() const;   // last TRIG_I_* command ("" none)
    std::string TriggerOutput() const;  // last TRIG_O_* command ("" none)
    // MAIN_CLK_SETUP payloads in order.
    std::vector<std::vector<std::uint8_t>> ClockSetups() const;

private:
    Answer Handle(const std::string& command, const Setup& setup, std::span<std::uint8_t> data);

    mutable std::mutex mutex_;
    std::map<std::string, DeviceError> failures_;
    std::string input_;
    std::string output_;
    std::vector<std::vector<std::uint8_t>> clock_setups_;
};

// The command PIPELINE_BPP with one data byte, the bit depth of a data pipeline.
class PipelineRegister {
public:
    void Install(NamedItems& items);
    std::optional<std::uint8_t> BitDepth() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::uint8_t> depth_;
};

// The chip's shutter. Its clock counts ticks of 25 ns and moves only when a test advances it.
class Shutter {
public:
    enum class Mode { Closed, Single, Continuous, External };

    bool IsOpen() const;
    // Open periods so far (a continuous shutter counts each frame).
    std::uint64_t Openings() const;
    std::uint64_t Now() const;
    // Moves the clock; a shutter open for a duration closes once it elapsed.
    void Advance(std::uint64_t ticks);

    void OpenFor(std::uint32_t ticks);  // 0 ticks opens and closes at once
    void OpenContinuous(std::uint32_t frame_ticks);
    void OpenExternal(std::uint32_t ticks);  // 0: until Close
    void Close();

private:
    mutable std::mutex mutex_;
    Mode mode_ = Mode::Closed;
    std::uint64_t now_ = 0;
    std::uint64_t closes_at_ = 0;
    std::uint32_t frame_ = 0;
    std::uint64_t openings_ = 0;
};

// The shutter registers of a chip board. Timepix2 boards: TPX_SHUT_EXT with one byte (0 internal,
// 1 external shutter), TPX_TRIG_SINGLE, TPX_TRIG_CONT and TPX_TRIG_ABORT. Timepix3 boards:
// TPX_SHUT_EXT without data (external shutter), TPX_SHUT_IMM (open now) and TPX_SHUT_STOP. Both:
// state TPX_SHUT_DUR, the duration in ticks as a 32-bit pattern in the int32 value.
class FrontendRegisters {
public:
    enum class Family { Timepix2, Timepix3 };

    explicit FrontendRegisters(Family family) : family_(family) {}
    void Install(NamedItems& items);

    // Refuses a command with this error from now on (zero error: serve it again).
    void SetFailure(const std::string& command, DeviceError error);
    // TPX_SHUT_STOP fails this many times with `error` before it succeeds (kForever:
    // it keeps failing).
    static constexpr std::uint32_t kForever = 0xFFFFFFFF;
    void FailStops(std::uint32_t times, DeviceError error);
    // TPX_SHUT_IMM opens the shutter and then answers with this error (e.g. the firmware's
    // time-out while it waited for the shutter); zero: success.
    void SetImmediateAnswer(DeviceError error);

    bool ExternalShutter() const;
    std::uint32_t DurationTicks() const;
    // The last shutter command served ("" none).
    std::string LastCommand() const;
    // An external start signal: opens the shutter when the external shutter is selected.
    void ExternalStart();

    Shutter shutter;

private:
    Answer Handle(const std::string& command, const Setup& setup, std::span<std::uint8_t> data);

    Family family_;
    NamedItems* items_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::string, DeviceError> failures_;
    std::uint32_t stop_failures_ = 0;
    DeviceError stop_error_;
    DeviceError immediate_answer_;
    bool external_ = false;
    std::string last_;
};

}  // namespace velk::emu::firmware::flash
