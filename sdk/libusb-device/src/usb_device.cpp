/*
 * Opens, describes and closes one USB device through libusb. Open claims interface 0, registers
 * the handle with the shared event handler and builds one endpoint object for each supported
 * endpoint descriptor, with control endpoint 0 first. Strings and halt status of an open device
 * travel through that endpoint 0, so the handle must be registered and the endpoint built before
 * either is asked for. Close takes things down with the endpoints first, because they work on the
 * handle. The object owns one reference to the libusb device, which moves with it and is given
 * back on destruction.
 */
#include "velk/usb/device/usb_device.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "event_handler.hpp"
#include "libusb_error.hpp"
#include "string_descriptor.hpp"
#include "velk/log.hpp"
#include "velk/usb/error.hpp"

namespace velk::usb::device {
namespace {

using impl::LibusbError;

// Gives "bus.port.address", so bus 1, port 4, address 7 becomes "1.4.7". The address is assigned
// when the device is enumerated, so the path can differ after replugging.
std::string MakePath(libusb_device* device) {
    return std::to_string(libusb_get_bus_number(device)) + "." + std::to_string(libusb_get_port_number(device)) + "." +
           std::to_string(libusb_get_device_address(device));
}

// Through libusb's synchronous request: for a temporary handle of a closed device.
std::string ReadString(libusb_device_handle* handle, std::uint8_t index) {
    // In USB descriptors index 0 means that the device has no such string.
    if (index == 0) return "UNKNOWN";
    std::array<unsigned char, 256> buffer{};
    const int rc = libusb_get_string_descriptor_ascii(handle, index, buffer.data(), static_cast<int>(buffer.size()));
    if (rc < 0) {
        VELK_LOG_ERROR("Failed to read string descriptor at index %d: %s.", index, libusb_strerror(rc));
        return "UNKNOWN";
    }
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(rc), buffer.size());
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    // The text ends at the first NUL, or after the n bytes reported when there is none.
    return std::string(begin, strnlen(begin, n));
}

// Each hex digit is one decimal digit: 0x1234 gives "12.34". The minor part keeps two digits, so
// 0x0105 has tens digit 0 and gives "1.05", not "1.5".
std::string VersionText(std::uint16_t bcd) {
    const int major = 10 * ((bcd >> 12) & 0xF) + ((bcd >> 8) & 0xF);
    const int minor = 10 * ((bcd >> 4) & 0xF) + (bcd & 0xF);
    std::string text = std::to_string(major) + ".";
    if (((bcd >> 4) & 0xF) == 0) text += "0";
    text += std::to_string(minor);
    return text;
}

// Endpoint 0 from the device descriptor. USB 3 devices give the size as a power of two; earlier
// releases (2.01 and 2.1 included) give it literally.
libusb_endpoint_descriptor ControlDescriptor(const libusb_device_descriptor& d) {
    // Endpoint 0 has no endpoint descriptor of its own in the configuration, so one is put
    // together here; fields not set below stay zero.
    libusb_endpoint_descriptor ep0{};
    ep0.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    ep0.bDescriptorType = LIBUSB_DT_ENDPOINT;
    ep0.bEndpointAddress = 0x00;
    ep0.bmAttributes = LIBUSB_TRANSFER_TYPE_CONTROL;
    if (d.bcdUSB >= 0x0300) {
        // A value of 9 gives 1 << 9 = 512 bytes. The cap at 15 keeps the result within the 16-bit
        // field whatever the device reports.
        const int exponent = std::min(d.bMaxPacketSize0 & 31, 15);
        ep0.wMaxPacketSize = static_cast<std::uint16_t>(1u << exponent);
    } else {
        ep0.wMaxPacketSize = d.bMaxPacketSize0;
    }
    return ep0;
}

const char* Category(const std::error_code& ec) { return ec.category().name(); }

// Stands for a reply that arrived but was malformed, where libusb itself reported no error.
std::error_code IoError() { return velk::usb::error::make_error_code(velk::usb::error::LibusbErrCode::Io); }

struct HandleCloser {
    // unique_ptr calls this for a non-null handle only, so an empty owner closes nothing.
    void operator()(libusb_device_handle* handle) const noexcept { libusb_close(handle); }
};

struct ConfigFreer {
    void operator()(libusb_config_descriptor* config) const noexcept { libusb_free_config_descriptor(config); }
};

// Undoes one step of a sequence when it goes out of scope, unless dismissed.
template <typename F>
class UndoGuard {
public:
    explicit UndoGuard(F undo) : undo_(std::move(undo)) {}
    // Runs during stack unwinding too, so the undo action must not throw. Several guards in one
    // scope run in reverse order of their declaration.
    ~UndoGuard() {
        if (armed_) undo_();
    }
    // A copy would run the same undo twice.
    UndoGuard(const UndoGuard&) = delete;
    UndoGuard& operator=(const UndoGuard&) = delete;
    void Dismiss() noexcept { armed_ = false; }

private:
    F undo_;
    bool armed_ = true;
};

}  // namespace

// The descriptor decoder has its own constant for the type byte; it must stay equal to the libusb
// value that the check in ReadOpenString uses.
static_assert(impl::kStringDescriptorType == LIBUSB_DT_STRING);

// An open device reads its strings through its own endpoint 0, so that the requests queue with the
// other control transfers and complete on the device's event thread. The text is decoded as
// libusb_get_string_descriptor_ascii does: the first language, characters outside ASCII as '?'.
std::string UsbDevice::ReadOpenString(std::uint8_t index) {
    if (index == 0) return "UNKNOWN";
    // Sends one GET_DESCRIPTOR request on endpoint 0 and waits for its result; got receives the
    // number of bytes that arrived.
    const auto request = [this](std::uint8_t i, std::uint16_t language, std::span<std::uint8_t> out, std::size_t& got) {
        libusb_control_setup setup{};
        setup.bmRequestType = LIBUSB_ENDPOINT_IN;  // standard request to the device
        setup.bRequest = LIBUSB_REQUEST_GET_DESCRIPTOR;
        // The descriptor type goes in the high byte and the index in the low byte: string 2 gives
        // 0x0302.
        setup.wValue = static_cast<std::uint16_t>(LIBUSB_DT_STRING << 8 | i);
        setup.wIndex = language;
        return ControlEndpoint().TransferIn(setup, out, Timeout(1.0), &got);
    };
    // A descriptor states its length in one byte, so 255 bytes hold the longest one possible.
    std::array<std::uint8_t, 255> buffer{};
    std::size_t got = 0;
    // String 0 is the table of languages. Its first four bytes are enough: length, type and the
    // first language id.
    std::error_code ec = request(0, 0, std::span(buffer).first(4), got);
    // A short reply or one of another type is refused here, since the language bytes read next
    // would be meaningless.
    if (!ec && (got != 4 || buffer[0] < 4 || buffer[1] != LIBUSB_DT_STRING)) ec = IoError();
    if (!ec) {
        // The id is little-endian: bytes 09 04 give 0x0409.
        const auto language = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
        // Clears the language table, so that none of its bytes remain behind a shorter string.
        buffer.fill(0);
        ec = request(index, language, buffer, got);
    }
    std::optional<std::string> text;
    if (!ec) {
        // The minimum keeps the span inside the buffer whatever count was reported.
        text = impl::StringDescriptorText(std::span(buffer).first(std::min(got, buffer.size())));
        if (!text) ec = IoError();
    }
    // Failures of either request and of the decoding end here. The caller gets a placeholder
    // rather than an error, so an unreadable string fails neither Open nor GetInfo.
    if (ec) {
        VELK_LOG_ERROR("Failed to read string descriptor at index %d: %s.", index, ec.message().c_str());
        return "UNKNOWN";
    }
    return *text;
}

// Takes over the caller's reference to the device without adding one; ReleaseDevice gives it back.
// A null device gets an empty path.
UsbDevice::UsbDevice(libusb_device* device, std::shared_ptr<impl::EventHandler>& events)
    : path_(device != nullptr ? MakePath(device) : std::string()), device_(device), events_(events) {}

UsbDevice::UsbDevice(UsbDevice&& other) noexcept
    : path_(std::move(other.path_)),
      device_(std::exchange(other.device_, nullptr)),
      handle_(std::exchange(other.handle_, nullptr)),
      endpoints_(std::move(other.endpoints_)),
      events_(std::move(other.events_)) {
    other.endpoints_.clear();
}

UsbDevice& UsbDevice::operator=(UsbDevice&& other) noexcept {
    if (this != &other) {
        // The device held so far is closed first, while events_ is still the handler its handle
        // was registered with. The self-assignment test above keeps the object from releasing
        // itself.
        ReleaseDevice();
        path_ = std::move(other.path_);
        device_ = std::exchange(other.device_, nullptr);
        handle_ = std::exchange(other.handle_, nullptr);
        endpoints_ = std::move(other.endpoints_);
        other.endpoints_.clear();
        events_ = std::move(other.events_);
    }
    return *this;
}

UsbDevice::~UsbDevice() { ReleaseDevice(); }

// Used by the destructor and by move assignment. A failing Close is only logged, and the device
// reference is given back regardless.
void UsbDevice::ReleaseDevice() noexcept {
    if (const std::error_code ec = Close()) {
        VELK_LOG_ERROR("Failed to close the device '%s': %s.", Path(), ec.message().c_str());
    }
    if (device_ != nullptr) {
        libusb_unref_device(device_);
        device_ = nullptr;
    }
}

void UsbDevice::CloseHandle() noexcept {
    libusb_close(handle_);
    handle_ = nullptr;
}

// Refuses a second open and an object that was moved from. Exceptions from OpenSteps are turned
// into error codes; by the time they are caught, the guards there have already undone the finished
// steps.
std::error_code UsbDevice::Open() {
    if (IsOpen()) return std::make_error_code(std::errc::device_or_resource_busy);
    if (device_ == nullptr) return std::make_error_code(std::errc::no_such_device);
    try {
        return OpenSteps();
    } catch (const std::system_error& e) {
        VELK_LOG_ERROR("Failed to open device at '%s' - %s: %s.", Path(), Category(e.code()),
                       e.code().message().c_str());
        return e.code();
    } catch (const std::bad_alloc&) {
        const std::error_code ec = std::make_error_code(std::errc::not_enough_memory);
        VELK_LOG_ERROR("Failed to open device at '%s' - %s: %s.", Path(), Category(ec), ec.message().c_str());
        return ec;
    }
}

// Each step that succeeded is undone by its guard when a later one fails (or throws); the device
// becomes open only once every step is done.
std::error_code UsbDevice::OpenSteps() {
    libusb_device_handle* raw = nullptr;
    if (const int rc = libusb_open(device_, &raw); rc < 0) {
        const std::error_code ec = LibusbError(rc);
        VELK_LOG_ERROR("Failed to open device at '%s' - %s: %s.", Path(), Category(ec), ec.message().c_str());
        return ec;
    }
    // Declared before the guards and therefore destroyed after them: the undo actions still find
    // an open handle.
    std::unique_ptr<libusb_device_handle, HandleCloser> handle(raw);

    // Configuration -1 puts the device into the unconfigured state, and the last branch then
    // selects configuration 1. That second call runs only if the first one succeeded; where the
    // reset is not supported, both are skipped and the current configuration stays.
    int rc = libusb_set_configuration(raw, -1);
    if (rc == LIBUSB_ERROR_NOT_SUPPORTED) {
        VELK_LOG_DEBUG("Setting device configuration is not supported on this OS.");
    } else if (rc < 0) {
        const std::error_code ec = LibusbError(rc);
        VELK_LOG_ERROR("Failed to reset device configuration - %s: %s", Category(ec), ec.message().c_str());
        return ec;
    } else if ((rc = libusb_set_configuration(raw, 1)) < 0) {
        const std::error_code ec = LibusbError(rc);
        VELK_LOG_ERROR("Failed to select device configuration - %s: %s", Category(ec), ec.message().c_str());
        return ec;
    }

    // Set before the claim, because libusb detaches a kernel driver while claiming the interface.
    // Lack of support is not an error.
    rc = libusb_set_auto_detach_kernel_driver(raw, 1);
    if (rc == LIBUSB_ERROR_NOT_SUPPORTED) {
        VELK_LOG_DEBUG("Kernel driver auto attachment is not supported on this OS.");
    } else if (rc < 0) {
        const std::error_code ec = LibusbError(rc);
        VELK_LOG_ERROR("Failed to configure kernel driver auto attachment - %s: %s", Category(ec),
                       ec.message().c_str());
        return ec;
    }

    if ((rc = libusb_claim_interface(raw, 0)) < 0) {
        const std::error_code ec = LibusbError(rc);
        VELK_LOG_ERROR("Failed to claim interface 0 for the device - %s: %s", Category(ec), ec.message().c_str());
        return ec;
    }
    UndoGuard claimed([raw] { libusb_release_interface(raw, 0); });

    // Must precede the endpoints: the string read at the end completes through the event thread,
    // which runs only for registered handles.
    if (const std::error_code ec = events_->AddDevice(raw)) {
        VELK_LOG_ERROR("Failed to register device '%s' with USB event handler - %s: %s", Path(), Category(ec),
                       ec.message().c_str());
        return ec;
    }
    UndoGuard registered([this, raw] { (void)events_->RemoveDevice(raw); });

    libusb_device_descriptor descriptor{};
    if ((rc = libusb_get_device_descriptor(device_, &descriptor)) < 0) {
        const std::error_code ec = LibusbError(rc);
        VELK_LOG_ERROR("Failed to get device descriptor for device at '%s' - %s: %s.", Path(), Category(ec),
                       ec.message().c_str());
        return ec;
    }
    libusb_config_descriptor* raw_config = nullptr;
    if ((rc = libusb_get_active_config_descriptor(device_, &raw_config)) < 0) {
        const std::error_code ec = LibusbError(rc);
        VELK_LOG_ERROR("Failed to get active config descriptor for device at '%s' - %s: %s.", Path(), Category(ec),
                       ec.message().c_str());
        return ec;
    }
    const std::unique_ptr<libusb_config_descriptor, ConfigFreer> config(raw_config);

    std::vector<libusb_endpoint_descriptor> descriptors;
    // Endpoint 0 goes in front, so ControlEndpoint finds it before any other control endpoint.
    descriptors.push_back(ControlDescriptor(descriptor));
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        // Every alternate setting of every interface contributes its endpoints, so an address used
        // in two settings appears twice in the list.
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e)
                descriptors.push_back(alt.endpoint[e]);
        }
    }
    VELK_LOG_DEBUG("Found %zu endpoints on device '%s':", descriptors.size(), Path());

    // Endpoints are referenced by their users: the list is never reallocated once built.
    UndoGuard listed([this] { endpoints_.clear(); });
    endpoints_.reserve(descriptors.size());
    for (const libusb_endpoint_descriptor& d : descriptors) {
        // Every endpoint starts its completion thread, which the system may refuse.
        try {
            // The two lowest attribute bits hold the transfer type; for interrupt and bulk
            // endpoints the others are masked out.
            switch (d.bmAttributes & 0x03) {
                case LIBUSB_TRANSFER_TYPE_CONTROL:
                    endpoints_.emplace_back(std::in_place_type<velk::usb::device::ControlEndpoint>, d, raw);
                    VELK_LOG_DEBUG("Endpoint 0x%02X: type=control, max_pkt_size=%d.", d.bEndpointAddress,
                                   d.wMaxPacketSize);
                    break;
                case LIBUSB_TRANSFER_TYPE_BULK:
                    endpoints_.emplace_back(std::in_place_type<BulkEndpoint>, d, raw);
                    VELK_LOG_DEBUG("Endpoint 0x%02X: type=bulk, max_pkt_size=%d.", d.bEndpointAddress,
                                   d.wMaxPacketSize);
                    break;
                case LIBUSB_TRANSFER_TYPE_INTERRUPT:
                    endpoints_.emplace_back(std::in_place_type<InterruptEndpoint>, d, raw);
                    VELK_LOG_DEBUG("Endpoint 0x%02X: type=interrupt, max_pkt_size=%d.", d.bEndpointAddress,
                                   d.wMaxPacketSize);
                    break;
                // The device still opens; it just has no object for this endpoint.
                default: VELK_LOG_WARN("Isochronous endpoints are not supported."); break;
            }
        } catch (const std::system_error& e) {
            // Only system_error is handled here, to name the endpoint in the log. Other exceptions
            // pass through the guards to Open.
            VELK_LOG_ERROR("Failed to create endpoint 0x%02X of device '%s' - %s: %s", d.bEndpointAddress, Path(),
                           Category(e.code()), e.code().message().c_str());
            return e.code();
        }
    }
    // Read once endpoint 0 exists.
    const std::string config_name = ReadOpenString(config->iConfiguration);
    VELK_LOG_DEBUG("Processing configuration '%s' for device '%s'.", config_name.c_str(), Path());

    // Nothing after this point can fail, so the guards are switched off together and the handle
    // passes to the object.
    listed.Dismiss();
    registered.Dismiss();
    claimed.Dismiss();
    handle_ = handle.release();
    return {};
}

// Closing a device that is not open succeeds and does nothing.
std::error_code UsbDevice::Close() {
    if (!IsOpen()) return {};
    // Endpoints hold the raw handle and may have transfers on it, so they are destroyed before the
    // interface is released and the handle closed.
    endpoints_.clear();
    // A failed release is logged, and closing continues.
    if (const int rc = libusb_release_interface(handle_, 0); rc < 0) {
        VELK_LOG_ERROR("Failed to release claimed device interface: %s", libusb_strerror(rc));
    }
    // CloseHandle resets handle_, so the value is kept for RemoveDevice, which only compares it
    // with its list. Removal comes last, so the event thread is not asked to stop until the handle
    // is closed.
    libusb_device_handle* handle = handle_;
    CloseHandle();
    return events_->RemoveDevice(handle);
}

// Works on open and closed devices. On an error info keeps its former content, because ReadInfo
// assigns it only as its last step.
std::error_code UsbDevice::GetInfo(DeviceInfo& info) {
    try {
        return ReadInfo(info);
    } catch (const std::bad_alloc&) {
        const std::error_code ec = std::make_error_code(std::errc::not_enough_memory);
        VELK_LOG_ERROR("Failed to read the information of device %s: %s.", Path(), ec.message().c_str());
        return ec;
    } catch (const std::system_error& e) {
        VELK_LOG_ERROR("Failed to read the information of device %s: %s.", Path(), e.code().message().c_str());
        return e.code();
    }
}

std::error_code UsbDevice::ReadInfo(DeviceInfo& info) {
    // A closed device is asked through a temporary handle, closed again whatever happens.
    std::unique_ptr<libusb_device_handle, HandleCloser> temporary;
    if (handle_ == nullptr) {
        if (device_ == nullptr) return std::make_error_code(std::errc::no_such_device);
        libusb_device_handle* raw = nullptr;
        if (const int rc = libusb_open(device_, &raw); rc < 0) {
            VELK_LOG_ERROR("Failed to open device %s: %s.", Path(), libusb_strerror(rc));
            return LibusbError(rc);
        }
        temporary.reset(raw);
    }
    libusb_device_descriptor descriptor{};
    if (const int rc = libusb_get_device_descriptor(device_, &descriptor); rc < 0) {
        VELK_LOG_ERROR("Failed to read device descriptor of device %s: %s.", Path(), libusb_strerror(rc));
        return LibusbError(rc);
    }
    // The temporary handle has no endpoint objects, so its strings are read by libusb directly; an
    // open device uses its own endpoint 0.
    const auto read = [&](std::uint8_t index) {
        return temporary ? ReadString(temporary.get(), index) : ReadOpenString(index);
    };
    // Filled apart from info, so that an exception halfway cannot leave the caller with a mix of
    // old and new fields.
    DeviceInfo fresh;
    fresh.product = read(descriptor.iProduct);
    fresh.manufacturer = read(descriptor.iManufacturer);
    fresh.version = VersionText(descriptor.bcdDevice);
    fresh.serial = read(descriptor.iSerialNumber);
    fresh.path = path_;
    info = std::move(fresh);
    return {};
}

// The reference points into endpoints_ and becomes invalid when Close clears the list.
velk::usb::device::ControlEndpoint& UsbDevice::ControlEndpoint() {
    for (EndpointVariant& endpoint : endpoints_) {
        if (auto* control = std::get_if<velk::usb::device::ControlEndpoint>(&endpoint)) return *control;
    }
    VELK_CHECK(false, "BUG: UsbDevice %s (%p) doesn't have control endpoint. Forgot to call Open()?", Path(),
               static_cast<const void*>(this));
    // Reaching this would be undefined behaviour, so a failed check must not return.
    __builtin_unreachable();
}

// Asks the device with GET_STATUS and writes halted only on success. The endpoint must equal one
// in this device's own list; otherwise invalid_argument is returned and nothing is sent.
std::error_code UsbDevice::IsEndpointHalted(const EndpointVariant& endpoint, bool& halted) {
    if (!IsOpen()) return std::make_error_code(std::errc::not_connected);
    const bool known = std::any_of(endpoints_.begin(), endpoints_.end(), [&](const EndpointVariant& own) {
        // Equal indexes mean equal endpoint types, so the std::get below cannot throw.
        if (own.index() != endpoint.index()) return false;
        return std::visit(
            [&](const auto& a) {
                using T = std::decay_t<decltype(a)>;
                return a == std::get<T>(endpoint);
            },
            own);
    });
    if (!known) return std::make_error_code(std::errc::invalid_argument);

    const std::uint8_t address = std::visit([](const auto& e) { return e.GetAddress(); }, endpoint);
    libusb_control_setup setup{};
    setup.bmRequestType = LIBUSB_RECIPIENT_ENDPOINT;  // standard request to an endpoint
    setup.bRequest = LIBUSB_REQUEST_GET_STATUS;
    setup.wValue = 0;
    // The full address is sent, direction bit included: 0x81 and 0x01 are different endpoints.
    setup.wIndex = address;
    std::array<std::uint8_t, 2> reply{};
    std::size_t received = 0;
    if (const std::error_code ec = ControlEndpoint().TransferIn(setup, reply, Timeout(5.0), &received)) return ec;
    // Only the first status byte is used, so one byte is enough. Its lowest bit is the halt flag:
    // a reply of 01 00 means halted.
    if (received < 1) return std::make_error_code(std::errc::protocol_error);
    halted = (reply[0] & 0x01) != 0;
    return {};
}

}  // namespace velk::usb::device
