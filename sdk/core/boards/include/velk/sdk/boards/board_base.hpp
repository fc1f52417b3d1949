#pragma once

// What the board classes share: the USB device and its description, the item sets once loaded,
// the single-transaction data provider of endpoint 0x81 and the back end's flash.

#include <memory>
#include <system_error>

#include "velk/sdk/acquisition/data_provider.hpp"
#include "velk/sdk/items.hpp"
#include "velk/sdk/sdk_device.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk {

class IFlashControl;

class BoardBase : public SdkDevice {
public:
    Versions* GetVersions() override { return versions_.get(); }
    const velk::usb::device::DeviceInfo& Info() const noexcept { return info_; }

protected:
    // Throws std::invalid_argument for a null device. Adds the modules every board has before its
    // item sets are read (connection, USB properties, AXI-Lite, the two EEPROM areas) and the
    // single-transaction provider.
    BoardBase(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info);
    // The derived class clears the modules first: they reference what is held here.
    ~BoardBase() override = default;

    // Reads the item sets and keeps them, the item counts logged at `verbosity`. EBUSY (nothing
    // changed) once they are loaded, EIO when they cannot be read.
    std::error_code AdoptItemSets(int verbosity);

    std::shared_ptr<velk::usb::device::UsbDevice> device_;
    velk::usb::device::DeviceInfo info_;
    std::unique_ptr<Commands> commands_;
    std::unique_ptr<Monitors> monitors_;
    std::unique_ptr<Versions> versions_;
    std::unique_ptr<States> states_;
    std::shared_ptr<acquisition::IVectorDataProvider> vector_provider_;
    IFlashControl* backend_flash_ = nullptr;
};

}  // namespace velk::sdk
