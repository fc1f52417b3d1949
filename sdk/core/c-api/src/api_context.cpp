// Creating and releasing contexts, opening and closing their device, describing it; the version.

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "api_acquisition.hpp"
#include "api_utils.hpp"
#include "boards.hpp"
#include "find_device.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/lua_state.hpp"
#include "velk/sdk/modules/connection.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/sdk/modules/usb_properties.hpp"
#include "velk/version_numbers.h"
#include "velksdk/context.h"
#include "velksdk/enumeration.h"
#include "velksdk/internal/api.h"
#include "velksdk/version.h"

namespace velk::sdk {

namespace {

using velk::usb::device::DeviceInfo;
using velk::usb::device::UsbDevice;

// Runs the life cycle of a context and its device. Create builds a Context inside the caller's
// handle. Open finds the device through the stored locator, has a board built for it, connects,
// loads the device items and runs the prologue. Close stops acquisitions, then runs the epilogue,
// disconnects and drops the device, while Release stops acquisitions and destroys the context. The
// board belongs to the context, and the USB object is shared between the board and Lua, so failure
// paths must release both sides.
constexpr std::uint16_t kVersion[3] = {VELK_VERSION_MAJOR, VELK_VERSION_MINOR, VELK_VERSION_PATCH};

// The wait for a stopped acquisition's threads: they end once their provider has stopped.
constexpr double kStoppedReadoutWait = 31556952.0;

// A device without a frontend has no trigger to stop and is passed over silently. A failed stop is
// logged and not returned, so EndAcquisitions goes on to abort the readout either way.
void StopTrigger(SdkDevice& device) {
    IFrontend* frontend = device.FirstModule<IFrontend>();
    if (frontend == nullptr) return;
    const TriggerRef configured = frontend->GetTrigger();
    std::error_code stopped;
    // The variant holds pointers, so get_if returns a pointer to a pointer: the outer test asks
    // whether this kind of trigger is configured, the inner one whether the stored pointer is set.
    // If neither branch applies, the error code keeps its default and counts as success.
    if (const auto* internal = std::get_if<trigger::InternalTrigger*>(&configured); internal && *internal)
        stopped = (*internal)->Stop();
    else if (const auto* external = std::get_if<trigger::ExternalTrigger*>(&configured); external && *external)
        stopped = (*external)->Stop();
    if (stopped)
        VELK_LOG_ERROR("Failed to disable the trigger - %s: %s.", Category(stopped), stopped.message().c_str());
}

// Blocks until the module's readout has ended or the wait expires. Call it after AbortReadout,
// since nothing here asks the module to stop.
void Collect(acquisition::IAcquisition& module) {
    if (const std::error_code ec = module.AwaitReadoutEnd(std::chrono::duration<double>(kStoppedReadoutWait)))
        VELK_LOG_ERROR("%s reported error - %s: %s.", module.Name(), Category(ec), ec.message().c_str());
}

// Stops the device's running acquisition (the trigger, then the readout at once) and joins its
// threads, so that no acquisition callback runs while the device goes away. Failures are logged;
// what arrived before the stop has been handed over.
void EndAcquisitions(SdkDevice& device, const char* why) {
    // The running modules are noted before anything is stopped, because IsRunning can change for
    // several of them once their shared provider ends.
    std::vector<acquisition::IAcquisition*> running;
    for (acquisition::IAcquisition* module : device.ModulesOfType<acquisition::IAcquisition>())
        if (module != nullptr && module->IsRunning()) running.push_back(module);
    if (running.empty()) return;
    // The readout is the module of the chip's mode, which cannot change while it runs; the
    // data-driven modules besides it count as running while their shared provider is started,
    // and are collected only if they still do once it has ended.
    const ITimepixChip* chip = device.FirstModule<ITimepixChip>();
    acquisition::IAcquisition* current = chip != nullptr ? GetAcquisitionModule(device, chip->GetOpMode()) : nullptr;
    // Without a chip, or when the module of the chip's mode is idle, the first running module
    // stands in. The list is known to be non-empty here, so front() is valid.
    if (current == nullptr || !current->IsRunning()) current = running.front();
    VELK_LOG_WARN("%s is still running: it is stopped before %s.", current->Name(), why);
    // The trigger goes first, so that it no longer starts frames while the readout is being
    // aborted.
    StopTrigger(device);
    // Every running module is told to abort before any is waited for. A failed abort is logged and
    // the loop continues, so one module cannot keep the others from being stopped.
    for (acquisition::IAcquisition* module : running) {
        if (const std::error_code ec = module->AbortReadout(acquisition::AbortType::Immediate))
            VELK_LOG_ERROR("Failed to abort data readout - %s: %s.", Category(ec), ec.message().c_str());
    }
    Collect(*current);
    for (acquisition::IAcquisition* module : running)
        if (module != current && module->IsRunning()) Collect(*module);
}

// Gives an empty result both for a null locator and for text that does not parse. Callers that
// need to tell the two apart must look at the pointer themselves, as Create does before logging
// it.
std::optional<UsbLocator> ParseLocator(const char* locator) {
    if (IsNullParameter(locator, "locator")) return std::nullopt;
    return UsbLocator::TryFromString(locator);
}

// The handle is raw storage at this point, which is why it is asked whether it holds a context
// before anything is built in it. The locator is parsed before the construction, so a bad one
// leaves the block as it was.
velksdk_err_code Create(Context* place, const char* locator) {
    if (HoldsContext(reinterpret_cast<const velksdk_dev_ctx*>(place))) {
        // Building over a live context would leak its logger thread, which logs into this block.
        VELK_LOG_ERROR("The handle already holds a context; release it before creating another.");
        return VELKSDK_ERR_EBUSY;
    }
    std::optional<UsbLocator> parsed = ParseLocator(locator);
    if (!parsed) {
        // The null test keeps a null pointer from reaching the %s of the log format.
        if (locator != nullptr) VELK_LOG_ERROR("Device locator '%s' is not valid.", locator);
        return VELKSDK_ERR_EINVAL;
    }
    ::new (static_cast<void*>(place)) Context(std::move(*parsed));
    VELK_LOG_INFO("Context for device '%s' created, SDK version %d.%d.%d", locator, kVersion[0], kVersion[1],
                  kVersion[2]);
    return VELKSDK_SUCCESS;
}

// Destroys the context in place without freeing the block, which belongs to the caller. It calls
// neither Epilogue nor Disconnect itself, so a caller that wants the orderly shutdown closes the
// device first.
velksdk_err_code Release(Context* context) {
    // Inside the callback the release would join the callback's own thread, and free the context
    // the callback runs in.
    if (const velksdk_err_code rc = RefuseInCallback(context, "release the context")) return rc;
    // This has to come before the destructor: acquisition threads may still deliver into callbacks
    // that use the context.
    if (SdkDevice* device = context->Device(); device != nullptr) EndAcquisitions(*device, "the context is released");
    // The destructor clears the magic: the released block is refused from here on.
    context->~Context();
    VELK_LOG_INFO("Context released.");
    return VELKSDK_SUCCESS;
}

// Only the stored locator changes. Open reads it during discovery, which it skips while the
// context has a device, so a new locator takes effect on the first Open after the present device
// is dropped. A locator that fails to parse leaves the old one in place.
velksdk_err_code ReplaceLocator(Context* context, const char* locator) {
    std::optional<UsbLocator> parsed = ParseLocator(locator);
    if (!parsed) return VELKSDK_ERR_EINVAL;
    context->locator = std::move(*parsed);
    VELK_LOG_DEBUG("Context USB locator changed to '%s'.", locator);
    return VELKSDK_SUCCESS;
}

// Finds and inspects the device, shares it with Lua and hands its board to the context.
velksdk_err_code Discover(Context* context) {
    std::optional<UsbDevice> found;
    // A search that reports an error and one that succeeds without finding a device end the same
    // way, as ENODEV.
    if (FindDeviceByLocator(context->locator, found) || !found) {
        VELK_LOG_ERROR("USB device unavailable.");
        return VELKSDK_ERR_ENODEV;
    }
    DeviceInfo info;
    VelkDeviceId identity = 0;
    // The inspection has to precede the move below, which leaves found without a usable device.
    // The identity it yields selects the board, and info is handed on to the board's construction.
    if (const std::error_code ec = InspectDevice(*found, info, identity)) {
        VELK_LOG_ERROR("Failed to inspect the device: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    // Shared ownership is needed because both Lua and the board keep using the same USB object.
    auto usb = std::make_shared<UsbDevice>(std::move(*found));
    std::error_code shared;
    // A missing Lua state is turned into an error code so that it takes the same exit as a failed
    // share: discovery stops with EFAULT.
    if (context->Lua() == nullptr) {
        VELK_LOG_ERROR("Lua is not initialized, device will not be available in Lua scripts.");
        shared = std::make_error_code(std::errc::invalid_argument);
    } else {
        shared = context->Lua()->ShareUsbDevice(usb);
    }
    if (shared) {
        VELK_LOG_ERROR("Failed to share the device object with the Lua state: - %s: %s.", Category(shared),
                       shared.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    // Without a board the device is no one's: Lua lets go of it too.
    const auto unshare = [context] {
        // The result is discarded because the caller should learn of the board failure that led
        // here, not of a failed cleanup.
        if (context->Lua() != nullptr) (void)context->Lua()->RemoveDevices();
    };
    std::unique_ptr<SdkDevice> board;
    try {
        board = BuildBoard(*context, identity, std::move(usb), info);
    } catch (...) {
        // Lua would otherwise keep the USB object after an exception. The rethrow leaves the
        // translation of the exception to the callers.
        unshare();
        throw;
    }
    if (!board) {
        unshare();
        return VELKSDK_ERR_EINVAL;
    }
    // The context receives the board as the last step, so a failed discovery leaves it without a
    // device and the next Open searches again.
    context->UseDevice(std::move(board));
    return VELKSDK_SUCCESS;
}

IDeviceConnection* ConnectionOf(const SdkDevice& device) {
    IDeviceConnection* connection = device.FirstModule<IDeviceConnection>();
    if (connection == nullptr) VELK_LOG_ERROR("Device doesn't have connection management module.");
    return connection;
}

// Each step relies on the one before: discovery supplies the board, the board its connection
// module, and loading items and the prologue follow a successful Connect. If Connect fails, the
// device stays in the context, and another Open goes straight to the connection.
velksdk_err_code Open(Context* context) {
    if (context->Device() == nullptr) {
        if (const velksdk_err_code rc = Discover(context)) return rc;
    } else {
        VELK_LOG_WARN("There is already a device, device discovery skipped.");
    }
    // Discover reports success only after UseDevice, so a device is expected here on both paths.
    SdkDevice& device = *context->Device();
    IDeviceConnection* connection = ConnectionOf(device);
    if (connection == nullptr) return VELKSDK_ERR_EFAULT;
    VELK_LOG_DEBUG("Device is using the '%s' as a connection module.", connection->Name());

    bool connected = false;
    if (const std::error_code ec = connection->IsConnected(connected)) {
        VELK_LOG_ERROR("Failed to determine the device connection state: - %s: %s.", Category(ec),
                       ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    // This separates a device that is merely present from one that is connected. Connecting twice
    // is refused with EBUSY, and the existing connection is left alone.
    if (connected) {
        VELK_LOG_WARN("Device is already connected.");
        return VELKSDK_ERR_EBUSY;
    }
    if (const std::error_code ec = connection->Connect()) {
        VELK_LOG_ERROR("Failed to connect to the device: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    VELK_LOG_INFO("Open successful, connected to the device.");

    // LoadItems needs a Lua state to work with, so the pointer is tested before it is dereferenced
    // and its absence is reported as a load failure.
    const std::error_code loaded = context->Lua() != nullptr ? device.LoadItems(*context->Lua())
                                                             : std::make_error_code(std::errc::invalid_argument);
    if (const std::error_code ec = loaded) {
        VELK_LOG_ERROR("Failed to load device items: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    if (const std::error_code ec = device.Prologue()) {
        VELK_LOG_ERROR("Device prologue failed: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// The order matters: acquisitions end while the device is still connected, and the epilogue runs
// before the disconnect. If the epilogue or the disconnect fails, the function returns with the
// device still in the context, so Close can be called again.
velksdk_err_code Close(Context* context) {
    // Inside the callback the close would join the callback's own thread.
    if (const velksdk_err_code rc = RefuseInCallback(context, "close the device")) return rc;
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    EndAcquisitions(*device, "the device is closed");
    if (const std::error_code ec = device->Epilogue()) {
        VELK_LOG_ERROR("Device epilogue failed: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    IDeviceConnection* connection = ConnectionOf(*device);
    if (connection == nullptr) return VELKSDK_ERR_EFAULT;
    if (const std::error_code ec = connection->Disconnect()) {
        VELK_LOG_ERROR("Failed to disconnect the device: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    // From here the device is already disconnected, so trouble with Lua is only logged and the
    // context still drops its device.
    if (context->Lua() == nullptr) {
        VELK_LOG_WARN("Lua is not initialized.");
    } else if (const std::error_code ec = context->Lua()->RemoveDevices()) {
        VELK_LOG_ERROR("Failed to remove the device object from the Lua state: - %s: %s.", Category(ec),
                       ec.message().c_str());
    }
    context->DropDevice();
    return VELKSDK_SUCCESS;
}

// Having no device is an ordinary answer, false with success, and not ENODEV. When the state
// cannot be read, the caller's flag is left unchanged, because the query writes into a local
// first.
velksdk_err_code IsOpen(const Context* context, bool* is_open) {
    if (IsNullParameter(is_open, "is_open")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = context->Device();
    if (device == nullptr) {
        *is_open = false;
        return VELKSDK_SUCCESS;
    }
    IDeviceConnection* connection = ConnectionOf(*device);
    if (connection == nullptr) return VELKSDK_ERR_EFAULT;
    bool connected = false;
    if (const std::error_code ec = connection->IsConnected(connected)) {
        VELK_LOG_ERROR("Failed to check device connection state: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    *is_open = connected;
    return VELKSDK_SUCCESS;
}

// The output pointer is checked before the device, so a null properties gives EINVAL even when
// nothing is open. The caller's structure is filled only after the USB properties have been read
// successfully.
velksdk_err_code GetInfo(const Context* context, velksdk_enum_info* properties) {
    if (IsNullParameter(properties, "properties")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    UsbDeviceProperties* usb = device->FirstModule<UsbDeviceProperties>();
    if (usb == nullptr) {
        VELK_LOG_ERROR("Device has no USB properties.");
        return VELKSDK_ERR_BAD_STATE;
    }
    DeviceInfo info;
    if (const std::error_code ec = usb->GetInfo(info)) {
        VELK_LOG_ERROR("Failed to obtain device USB properties: %s: %s", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    FillEnumInfo(*properties, info);
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;

extern "C" {

velksdk_err_code velksdk_ctx_create(velksdk_dev_ctx* handle, const char* locator) {
    // The other handle functions here use ApiCall<true>; creation passes false because the handle
    // does not hold a context yet.
    return ApiCall<false>(handle, velk::sdk::Create, velk::sdk::SourceLocation::current(), locator);
}

velksdk_err_code velksdk_ctx_release(velksdk_dev_ctx* handle) {
    return ApiCall<true>(handle, velk::sdk::Release, velk::sdk::SourceLocation::current());
}

velksdk_err_code velksdk_ctx_replace_locator(velksdk_dev_ctx* handle, const char* locator) {
    return ApiCall<true>(handle, velk::sdk::ReplaceLocator, velk::sdk::SourceLocation::current(), locator);
}

velksdk_err_code velksdk_dev_open(velksdk_dev_ctx* handle) {
    return ApiCall<true>(handle, velk::sdk::Open, velk::sdk::SourceLocation::current());
}

velksdk_err_code velksdk_dev_close(velksdk_dev_ctx* handle) {
    return ApiCall<true>(handle, velk::sdk::Close, velk::sdk::SourceLocation::current());
}

velksdk_err_code velksdk_dev_is_open(velksdk_dev_ctx* handle, bool* is_open) {
    return ApiCall<true>(handle, velk::sdk::IsOpen, velk::sdk::SourceLocation::current(), is_open);
}

velksdk_err_code velksdk_dev_get_info(velksdk_dev_ctx* handle, velksdk_enum_info* properties) {
    return ApiCall<true>(handle, velk::sdk::GetInfo, velk::sdk::SourceLocation::current(), properties);
}

// Takes no handle, so it works before any context exists. The result points to three static values
// in the order major, minor, patch, which stay valid for the life of the library and must not be
// freed.
const uint16_t* velksdk_version_get(void) { return velk::sdk::kVersion; }

}  // extern "C"
