#pragma once

// The board class of the digital back-end module with its Timepix2 front end (Brask). Modules are
// added in three stages: those that need no item sets in the constructor, the item-set based ones
// and the power units "VoRN" and "BRASK" in LoadItems, and those that need powered hardware in the
// units' post-power-up callbacks. The prologue starts the asynchronous monitor processing.

#include <memory>
#include <system_error>

#include "velk/sdk/boards/board_base.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk {

class Vorn final : public BoardBase {
public:
    // Throws std::invalid_argument for a null device.
    Vorn(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info);
    // Runs the epilogue, then releases the modules before what they reference.
    ~Vorn() override;

    // EIO when the item sets cannot be read, ENODEV when a power unit cannot be created, EBUSY
    // (nothing changed) once the item sets are loaded.
    std::error_code LoadItems(LuaState& lua) override;
    std::error_code Prologue() override;
    std::error_code Epilogue() override;

    // Post-power-up callbacks of the units "VoRN" and "BRASK".
    std::error_code OnBackendPoweredUp();
    std::error_code OnFrontendPoweredUp();
};

}  // namespace velk::sdk
