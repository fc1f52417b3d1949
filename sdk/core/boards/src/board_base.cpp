/*
 * Builds the part of a board that needs nothing but the USB device, then takes over its item sets
 * in a separate, later step. The constructor registers the common modules on the device and
 * creates the vector provider. AdoptItemSets can succeed only once, as commands_ doubles as the
 * mark that the sets are loaded.
 */
#include "velk/sdk/boards/board_base.hpp"

#include <stdexcept>
#include <utility>

#include "board_support.hpp"
#include "velk/log.hpp"
#include "velk/sdk/acquisition/usb_vector_provider.hpp"
#include "velk/sdk/modules/axi_lite.hpp"
#include "velk/sdk/modules/connection.hpp"
#include "velk/sdk/modules/eeprom.hpp"
#include "velk/sdk/modules/usb_properties.hpp"

namespace velk::sdk {

BoardBase::BoardBase(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info)
    : device_(std::move(device)), info_(std::move(info)) {
    using boards::AddModule;
    using velk::usb::vendor_cmd::i2c::DeviceAddress;
    // The parameter has been moved from, so the member is tested, before the modules below
    // dereference it.
    if (!device_) throw std::invalid_argument("BUG: USB device must not be nullptr");
    AddModule<UsbLink, IDeviceConnection>(*this, *device_);
    AddModule<UsbDeviceProperties, UsbDeviceProperties>(*this, *device_);
    AddModule<AxiLite, IAxiLite>(*this, *device_);
    const auto& eeproms = boards::EepromMap();
    AddModule<Eeprom24CS512, IEepromControl>(*this, *device_, DeviceAddress(0x50), eeproms.at(0x50));
    AddModule<Eeprom24CS512Secure, IEepromControl>(*this, *device_, DeviceAddress(0x58), eeproms.at(0x58));
    vector_provider_ = std::make_shared<acquisition::UsbVectorProvider>(*device_);
    VELK_LOG_DEBUG("USB single-transaction provider added to the device.");
}

std::error_code BoardBase::AdoptItemSets(int verbosity) {
    if (const std::error_code ec = boards::CheckNotLoaded(commands_.get())) return ec;
    boards::LoadedItems loaded;
    if (const std::error_code ec = boards::LoadItemSets(*device_, verbosity, loaded)) return ec;
    // Reached only when all four sets were read, so a failed load leaves the members as they were.
    commands_ = std::move(loaded.commands);
    states_ = std::move(loaded.states);
    monitors_ = std::move(loaded.monitors);
    versions_ = std::move(loaded.versions);
    return {};
}

}  // namespace velk::sdk
