#pragma once

// The DACs of a Timepix chip: each DAC is a named device state (value and limits come from the
// device); a measurable DAC can be routed to the chip's DAC_OUT pin and measured there.

#include <cstdint>
#include <system_error>
#include <vector>

#include "velk/range.hpp"
#include "velk/sdk/device_module.hpp"

namespace velk::sdk {

class ITimepixDacs : public DeviceModule {
public:
    struct DacInfo {
        std::uint8_t id = 0;
        const char* name = "";
        velk::range::Range<int> limits{0, 0};
        bool reserved = false;
        bool measurable = false;
    };

    using DeviceModule::DeviceModule;

    // Every DAC of the chip in id order; limits that cannot be read are -32768 .. 32767.
    virtual std::vector<DacInfo> Info() = 0;
    virtual std::error_code WriteDac(std::uint8_t id, int value) = 0;
    virtual std::error_code ReadDac(std::uint8_t id, int& value) = 0;
    // Routes the DAC to DAC_OUT and waits 200 ms for the pin to settle.
    virtual std::error_code SelectSense(std::uint8_t id) = 0;
    // The measured DAC_OUT value; untouched on failure.
    virtual std::error_code ReadDacOut(float& value) = 0;
};

// Shared by both chips' DAC modules.
struct DacMeta {
    const char* state;
    const char* name;
    bool measurable;
};

class Tpx2Dacs final : public ITimepixDacs {
public:
    enum DacId : std::uint8_t {
        PreampOn = 1,
        PreampOff,
        LSOn,
        LSOff,
        CascPreamp,
        Fbk,
        THLCoarse,
        THLFine,
        Ikrum,
        DiscPMOS,
        DiscNMOS,
        Disc,
        THS,
        GND,
        TpCoarse,
        TpFine,
        BiasSLVS,
        VcmSLVS,
        BiasRes,
    };

    Tpx2Dacs(Commands& commands, States& states);

    const char* Name() const override { return "Timepix 2 DACs"; }
    std::vector<DacInfo> Info() override;
    std::error_code WriteDac(std::uint8_t id, int value) override;
    std::error_code ReadDac(std::uint8_t id, int& value) override;
    std::error_code SelectSense(std::uint8_t id) override;
    std::error_code ReadDacOut(float& value) override;
};

class Tpx3Dacs final : public ITimepixDacs {
public:
    enum DacId : std::uint8_t {
        PreampOn = 1,
        PreampOff,
        NCas,
        Ikrum,
        Fbk,
        THLFine,
        THLCoarse,
        DiscS1On,
        DiscS1Off,
        DiscS2On,
        DiscS2Off,
        PixelDac,
        TpBuffIn,
        TpBuffOut,
        TpCoarse,
        TpFine,
        CpPll,
        PllVCntrl,
    };

    explicit Tpx3Dacs(States& states);

    const char* Name() const override { return "Timepix 3 DACs"; }
    std::vector<DacInfo> Info() override;
    std::error_code WriteDac(std::uint8_t id, int value) override;
    std::error_code ReadDac(std::uint8_t id, int& value) override;
    std::error_code SelectSense(std::uint8_t id) override;
    std::error_code ReadDacOut(float& value) override;
};

}  // namespace velk::sdk
