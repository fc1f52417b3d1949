#pragma once

// The board classes of the read-out board: HalvexTpx3 with the Timepix3 front end (Orvid) and
// HalvexTavin with the Timepix2 chip board (Tavin). Modules are added in three stages: those that
// need no item sets in the constructor, the item-set based ones and the power units "backend" and
// "frontend" in LoadItems, and those that need powered hardware in the units' post-power-up
// callbacks. The asynchronous monitor processing starts once the back end is powered.

#include <memory>
#include <system_error>

#include "velk/sdk/acquisition/data_provider.hpp"
#include "velk/sdk/boards/board_base.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk {

class HalvexTpx3 final : public BoardBase {
public:
    // Throws std::invalid_argument for a null device.
    HalvexTpx3(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info);
    // Releases the modules before what they reference; runs no epilogue.
    ~HalvexTpx3() override;

    // EIO when the item sets cannot be read, ENODEV when a power unit cannot be created, EBUSY
    // (nothing changed) once the item sets are loaded.
    std::error_code LoadItems(LuaState& lua) override;
    std::error_code Prologue() override { return {}; }
    std::error_code Epilogue() override;

    // Post-power-up callbacks of the units "backend" and "frontend".
    std::error_code OnBackendPoweredUp();
    std::error_code OnFrontendPoweredUp();

private:
    std::shared_ptr<acquisition::IArenaDataProvider> arena_provider_;
};

class HalvexTavin final : public BoardBase {
public:
    // Throws std::invalid_argument for a null device.
    HalvexTavin(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info);
    // Releases the modules before what they reference; runs no epilogue.
    ~HalvexTavin() override;

    // As HalvexTpx3::LoadItems.
    std::error_code LoadItems(LuaState& lua) override;
    std::error_code Prologue() override { return {}; }
    std::error_code Epilogue() override;

    std::error_code OnBackendPoweredUp();
    std::error_code OnFrontendPoweredUp();
};

}  // namespace velk::sdk
