/*
 * Declares the interface through which the SDK drives a detector board, and the boards that
 * implement it. The two Timepix2 boards share their trigger handling in a common base and hand it
 * their own trigger objects, while the Timepix3 board implements the interface directly. A caller
 * configures a mode and then fetches the selected trigger as a borrowed pointer, which stays valid
 * no longer than its front end.
 */
#pragma once

// Front-end modules: the detector board that carries the chip. A front end owns the trigger
// objects that open and close the chip's shutter, selects one when a trigger mode is configured,
// and may own a data pipeline.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <variant>

#include "velk/sdk/device_module.hpp"
#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/triggers.hpp"

namespace velk::sdk {

enum class FrontendPipelineBitDepth : std::uint8_t { Bits4 = 0, Bits8 = 1, Bits10 = 2, Bits14 = 3 };

// The configured trigger: none, external or internal (borrowed from the front end).
using TriggerRef = std::variant<std::monostate, trigger::ExternalTrigger*, trigger::InternalTrigger*>;

class IFrontendPipeline : public DeviceModule {
public:
    using DeviceModule::DeviceModule;
    virtual std::error_code SetBitDepth(FrontendPipelineBitDepth depth) = 0;
};

class IFrontend : public DeviceModule {
public:
    using DeviceModule::DeviceModule;
    virtual std::string BoardName() const = 0;
    virtual TriggerRef GetTrigger() = 0;
    virtual std::set<trigger::Type> SupportedTriggers() const = 0;
    virtual std::error_code ConfigTrigger(trigger::Type type, std::chrono::duration<double> seconds) = 0;
    // May be null: Brask and Orvid return nullptr and only Tavin has a pipeline, so callers must
    // test the result before use.
    virtual IFrontendPipeline* Pipeline() = 0;
};

class TavinPipeline final : public IFrontendPipeline {
public:
    explicit TavinPipeline(Commands& commands);
    const char* Name() const override { return "Tavin data processing pipeline"; }
    std::error_code SetBitDepth(FrontendPipelineBitDepth depth) override;

private:
    // Held by reference, so the Commands object must outlive the pipeline.
    Commands& commands_;
};

// The Timepix2 front ends share their behaviour; they differ in names and the clamping warning.
class Tpx2Frontend : public IFrontend {
public:
    TriggerRef GetTrigger() override;
    std::set<trigger::Type> SupportedTriggers() const override;
    std::error_code ConfigTrigger(trigger::Type type, std::chrono::duration<double> seconds) override;

protected:
    // Takes ownership of the three triggers. The warning text is kept as a bare pointer, so it
    // must outlive the front end, as a string literal does.
    Tpx2Frontend(Commands& commands, States& states, std::unique_ptr<trigger::InternalTrigger> single,
                 std::unique_ptr<trigger::ExternalTrigger> external,
                 std::unique_ptr<trigger::InternalTrigger> continuous, const char* clamp_warning);

private:
    std::unique_ptr<trigger::InternalTrigger> single_;
    std::unique_ptr<trigger::ExternalTrigger> external_;
    std::unique_ptr<trigger::InternalTrigger> continuous_;
    const char* clamp_warning_;
    // Starts as Invalid, a value that stands for none of the trigger modes.
    trigger::Type type_ = trigger::Type::Invalid;
};

class Brask final : public Tpx2Frontend {
public:
    Brask(Commands& commands, States& states);
    const char* Name() const override { return "Timepix2 frontend"; }
    std::string BoardName() const override { return "BRASK"; }
    IFrontendPipeline* Pipeline() override { return nullptr; }
};

class Tavin final : public Tpx2Frontend {
public:
    Tavin(Commands& commands, States& states);
    const char* Name() const override { return "Timepix2 chip board"; }
    std::string BoardName() const override { return "TAVIN"; }
    // Points at a member, so the caller must neither delete it nor keep it after the board is
    // gone.
    IFrontendPipeline* Pipeline() override { return &pipeline_; }

private:
    TavinPipeline pipeline_;
};

class Orvid final : public IFrontend {
public:
    Orvid(Commands& commands, States& states);
    const char* Name() const override { return "Timepix3 extended frontend"; }
    std::string BoardName() const override { return "ORVID"; }
    TriggerRef GetTrigger() override;
    std::set<trigger::Type> SupportedTriggers() const override;
    std::error_code ConfigTrigger(trigger::Type type, std::chrono::duration<double> seconds) override;
    IFrontendPipeline* Pipeline() override { return nullptr; }

private:
    Commands& commands_;
    States& states_;
    trigger::IntSingleOrvid single_;
    // ExtOrvid takes its kind at construction and cannot be copied or assigned; holding it by
    // pointer lets it be absent or be replaced by one of another kind.
    std::unique_ptr<trigger::ExtOrvid> external_;
    trigger::Type type_ = trigger::Type::Invalid;
};

}  // namespace velk::sdk
