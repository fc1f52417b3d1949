/*
 * Builds the board object for a device identity and prepares the context for it. The identity is
 * looked up as a board kind, whose class selects the constructor and whose mode list is then
 * merged into the context. An identity without a drivable board leaves the context untouched.
 */
#include "boards.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "velk/log.hpp"
#include "velk/sdk/boards/halvex.hpp"
#include "velk/sdk/boards/vorn.hpp"
#include "velk/sdk/context.hpp"

namespace velk::sdk {

namespace {

void AddProcessingModes(Context& context, std::span<const TimepixOpMode> processing_modes) {
    for (const TimepixOpMode mode : processing_modes) {
        const auto& modes = context.processing_modes;
        // A mode the context already has is skipped, so building another board on the same context
        // does not add it again.
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) context.AddProcessingMode(mode);
    }
}

}  // namespace

std::unique_ptr<SdkDevice> BuildBoard(Context& context, VelkDeviceId identity,
                                      std::shared_ptr<velk::usb::device::UsbDevice> device,
                                      const velk::usb::device::DeviceInfo& info) {
    const BoardKind* kind = FindBoardKind(identity);
    std::unique_ptr<SdkDevice> board;
    switch (kind == nullptr ? BoardClass::None : kind->board) {
        case BoardClass::Vorn: board = std::make_unique<Vorn>(std::move(device), info); break;
        case BoardClass::HalvexTpx3: board = std::make_unique<HalvexTpx3>(std::move(device), info); break;
        case BoardClass::HalvexTavin: board = std::make_unique<HalvexTavin>(std::move(device), info); break;
        case BoardClass::None:
            // A known board the library does not drive, or an unknown identity.
            VELK_LOG_ERROR("Unsupported halvex PCB version");
            return nullptr;
    }
    // The kind cannot be null here, since null was mapped to BoardClass::None, which has returned.
    // Running after construction means a throwing constructor adds no modes.
    AddProcessingModes(context, kind->processing_modes);
    return board;
}

}  // namespace velk::sdk
