#include "boards.hpp"

#include <algorithm>
#include <utility>

#include "velk/log.hpp"
#include "velk/sdk/boards/halvex.hpp"
#include "velk/sdk/boards/vorn.hpp"
#include "velk/sdk/context.hpp"

namespace velk::sdk {

namespace {

// The host processing modes of the Timepix3 board, in this order.
constexpr TimepixOpMode kTpx3ProcessingModes[] = {TimepixOpMode::IToTImg, TimepixOpMode::EvCountImg,
                                                  TimepixOpMode::IToTEvCountBin, TimepixOpMode::ToAToTS};

void AddProcessingModes(Context& context) {
    for (const TimepixOpMode mode : kTpx3ProcessingModes) {
        const auto& modes = context.processing_modes;
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) context.AddProcessingMode(mode);
    }
}

}  // namespace

std::unique_ptr<SdkDevice> BuildBoard(Context& context, VelkDeviceId identity,
                                      std::shared_ptr<velk::usb::device::UsbDevice> device,
                                      const velk::usb::device::DeviceInfo& info) {
    switch (identity) {
        case 3:
        case 6:
        case 7:
        case 10: return std::make_unique<Vorn>(std::move(device), info);
        case 8: {
            auto board = std::make_unique<HalvexTpx3>(std::move(device), info);
            AddProcessingModes(context);
            return board;
        }
        case 9: return std::make_unique<HalvexTavin>(std::move(device), info);
        default:
            // 1, 2, 4 and 5 are known boards the library does not drive; anything else is unknown.
            VELK_LOG_ERROR("Unsupported halvex PCB version");
            return nullptr;
    }
}

}  // namespace velk::sdk
