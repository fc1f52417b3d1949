#include "boards.hpp"

#include <algorithm>
#include <utility>

#include "velk/log.hpp"
#include "velk/sdk/context.hpp"

namespace velk::sdk {

namespace {

// The host processing modes of the Timepix3 board, in this order.
constexpr TimepixOpMode kTpx3ProcessingModes[] = {TimepixOpMode::IToTImg, TimepixOpMode::EvCountImg,
                                                  TimepixOpMode::IToTEvCountBin, TimepixOpMode::ToAToTS};

[[maybe_unused]] void AddProcessingModes(Context& context) {
    for (const TimepixOpMode mode : kTpx3ProcessingModes) {
        const auto& modes = context.processing_modes;
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) context.AddProcessingMode(mode);
    }
}

}  // namespace

std::unique_ptr<SdkDevice> BuildBoard(Context& context, VelkDeviceId identity,
                                      std::shared_ptr<velk::usb::device::UsbDevice> device,
                                      const velk::usb::device::DeviceInfo& info) {
    (void)context;
    (void)identity;
    (void)device;
    (void)info;
    VELK_LOG_ERROR("Unsupported halvex PCB version");
    return nullptr;
}

}  // namespace velk::sdk
