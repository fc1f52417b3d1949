/*
 * Defines the common interface of the back-end boards and two implementations of it, with the
 * synchronisation options and settings they exchange. A caller asks a board which triggers and
 * external synchronisation options it supports, then applies them one call at a time and gets a
 * std::error_code back. HalvexBackend works through the commands and states it refers to and
 * answers GetSyncOptions from settings held in the object. VornBackend offers no external
 * synchronisation but owns a data pipeline whose bit depth can be set.
 */
#pragma once

// Back-end modules: the digital back-end electronics that receive the trigger and synchronisation
// signals and host the data pipeline.

#include <cstdint>
#include <set>
#include <string>
#include <system_error>

#include "velk/sdk/device_module.hpp"
#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/triggers.hpp"

namespace velk::sdk {

namespace extsync {
// External synchronisation options (the numbers of the C interface).
enum class Type : std::uint8_t {
    // Each value names a property together with its setting, so one SetExternalSyncMode call
    // changes one property: TriggerOutEdge is the output's trigger mode set to edge.
    TriggerOutNo = 1,
    TriggerOutLevel = 2,
    TriggerOutEdge = 3,
    TriggerOutPulse = 4,
    ReadyInNo = 5,
    ReadyInYes = 6,
    ReadyOutNo = 7,
    ReadyOutYes = 8,
    InputPolarityActiveHigh = 9,
    InputPolarityActiveLow = 10,
    OutputPolarityActiveHigh = 11,
    OutputPolarityActiveLow = 12,
    ClockOutputNo = 13,
    ClockOutputYes = 14,
    ClockInputInternal200MHz = 15,
    ClockInputExternal40MHz = 16,
};
}  // namespace extsync

// The values are indices, not bit counts: 14 bits is 3. BitDepthName takes the raw number and so
// has to cope with values outside this list.
enum class BackendPipelineBitDepth : std::uint8_t { Bits4 = 0, Bits8 = 1, Bits10 = 2, Bits14 = 3 };
// "4 bits per pixel" ... ; "<UNKNOWN>" for any other value.
const char* BitDepthName(std::uint8_t depth) noexcept;

struct SyncGroup {
    std::uint8_t mode = 0;  // 0 none, 1 edge, 2 level, 3 pulse
    std::uint8_t active_low = 0;
    std::uint8_t hardware_stop = 0;
    std::uint8_t in_use = 0;
    std::uint8_t ready = 0;
    friend bool operator==(const SyncGroup&, const SyncGroup&) = default;
};

struct SyncOptions {
    SyncGroup input;
    SyncGroup output;
    friend bool operator==(const SyncOptions&, const SyncOptions&) = default;
};

class IBackendPipeline : public DeviceModule {
public:
    using DeviceModule::DeviceModule;
    virtual std::error_code SetBitDepth(BackendPipelineBitDepth depth) = 0;
};

class IBackend : public DeviceModule {
public:
    using DeviceModule::DeviceModule;
    virtual std::error_code ConfigTrigger(trigger::Type type) = 0;
    virtual std::string BoardName() const = 0;
    virtual std::set<trigger::Type> SupportedTriggers() const = 0;
    virtual std::set<extsync::Type> SupportedExtSync() const = 0;
    virtual SyncOptions GetSyncOptions() const = 0;
    virtual std::error_code SetExternalSyncMode(extsync::Type option) = 0;
    // May be null, as for HalvexBackend, so check before use. The backend keeps ownership.
    virtual IBackendPipeline* Pipeline() = 0;
};

class HalvexBackend final : public IBackend {
public:
    HalvexBackend(Commands& commands, States& states);

    const char* Name() const override { return "Halvex"; }
    std::error_code ConfigTrigger(trigger::Type type) override;
    std::string BoardName() const override { return "HLVX"; }
    std::set<trigger::Type> SupportedTriggers() const override;
    std::set<extsync::Type> SupportedExtSync() const override;
    // Returns a copy. The braces fill SyncOptions in its own order, input first, although the
    // members below are declared output first.
    SyncOptions GetSyncOptions() const override { return {input_, output_}; }
    std::error_code SetExternalSyncMode(extsync::Type option) override;
    IBackendPipeline* Pipeline() override { return nullptr; }

private:
    std::error_code ChangeBit(const char* state, int bit, bool set, const char* failure);
    // Taking the array by reference makes the compiler reject a setup that is not exactly 12 bytes
    // long.
    std::error_code ChangeClockInput(const std::uint8_t (&setup)[12], const char* failure);

    // Held by reference, so both objects have to outlive the backend.
    Commands& commands_;
    States& states_;
    SyncGroup output_;
    SyncGroup input_;
};

class VornPipeline final : public IBackendPipeline {
public:
    explicit VornPipeline(Commands& commands);
    const char* Name() const override { return "VoRN data processing pipeline"; }
    std::error_code SetBitDepth(BackendPipelineBitDepth depth) override;

private:
    Commands& commands_;
};

class VornBackend final : public IBackend {
public:
    explicit VornBackend(Commands& commands) : pipeline_(commands) {}

    const char* Name() const override { return "Digital BackEnd"; }
    std::error_code ConfigTrigger(trigger::Type type) override;
    std::string BoardName() const override { return "VoRN"; }
    std::set<trigger::Type> SupportedTriggers() const override;
    std::set<extsync::Type> SupportedExtSync() const override { return {}; }
    SyncOptions GetSyncOptions() const override { return {}; }
    // Accepts any option and changes nothing, in line with the empty set of supported options.
    std::error_code SetExternalSyncMode(extsync::Type) override { return {}; }
    // Points at a member, so the pointer is valid only as long as this backend.
    IBackendPipeline* Pipeline() override { return &pipeline_; }

private:
    SyncGroup output_;
    SyncGroup input_;
    VornPipeline pipeline_;
};

}  // namespace velk::sdk
