/*
 * Wraps a libusb context, lists the connected devices and provides the event thread that open
 * devices share. UsbContext creates the context and one EventHandler, and every UsbDevice it
 * returns is given that handler. Opening a device registers its handle: the first registration
 * starts the thread, and the removal that empties the list asks it to stop. The context is
 * reference-counted between UsbContext, the handler and the running thread, so libusb_exit runs
 * only when the last reference goes.
 */
#include "velk/usb/device/usb_context.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "event_handler.hpp"
#include "log_line.hpp"
#include "velk/log.hpp"
#include "velk/usb/error.hpp"

namespace velk::usb::device {
namespace {

void LIBUSB_CALL LibusbLogCallback(libusb_context*, enum libusb_log_level level, const char* line) {
    const int verbosity = impl::LibusbLevelToVerbosity(level);
    // The level is tested first, so that no string is built for a line that would be dropped.
    if (!velk::log::Enabled(verbosity) || line == nullptr) return;
    const std::string text = impl::CleanLibusbLine(line);
    VELK_LOG(verbosity, "libusb - %s", text.c_str());
}

std::string Errc(int rc) { return libusb_strerror(rc); }

}  // namespace

namespace impl {

EventHandler::EventHandler(std::shared_ptr<libusb_context> context, velk::thread::ThreadParams params)
    : context_(std::move(context)), params_(std::move(params)) {}

EventHandler::~EventHandler() {
    // The stop is requested before the interrupt: a thread woken first could find no stop and go
    // back to waiting in libusb_handle_events.
    thread_.request_stop();
    if (context_) libusb_interrupt_event_handler(context_.get());
    handles_.clear();
    // Drops this object's reference only. The thread holds the context through its own by-value
    // parameter until it returns.
    context_.reset();
    if (thread_.joinable()) thread_.join();
}

std::error_code EventHandler::AddDevice(libusb_device_handle* handle) {
    std::lock_guard lock(mutex_);
    // A handle is registered at most once; a duplicate is refused and leaves the list as it was.
    if (std::find(handles_.begin(), handles_.end(), handle) != handles_.end())
        return std::make_error_code(std::errc::invalid_argument);
    handles_.push_back(handle);
    // Only the step from no handle to one starts a thread; a second device is served by the one
    // already running.
    if (handles_.size() == 1) {
        // A thread left from an earlier open-close cycle is stopped and joined first.
        if (thread_.joinable()) {
            thread_.request_stop();
            libusb_interrupt_event_handler(context_.get());
            thread_.join();
        }
        constexpr std::size_t kNumber = 1;
        velk::thread::ThreadParams params;
        // The number is appended to the configured name, so "usb" becomes "usb 1"; without a name
        // the thread gets none.
        if (params_.name) params.name = fmt::format("{} {}", *params_.name, kNumber);
        params.priority = params_.priority;
        params.processors = params_.processors;
        try {
            thread_ = velk::thread::MakeThread(params, &EventHandler::EventHandlerFn, context_, kNumber);
        } catch (const std::system_error& e) {
            // Without its event thread the handle cannot be served: it is not registered.
            handles_.pop_back();
            return e.code();
        }
    }
    return {};
}

std::error_code EventHandler::RemoveDevice(libusb_device_handle* handle) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(handles_.begin(), handles_.end(), handle);
    if (it == handles_.end()) return std::make_error_code(std::errc::invalid_argument);
    handles_.erase(it);
    // With the last handle gone the thread is told to stop but is not joined here. The next
    // AddDevice or the destructor joins it.
    if (handles_.empty()) {
        thread_.request_stop();
        libusb_interrupt_event_handler(context_.get());
    }
    return {};
}

void EventHandler::EventHandlerFn(std::stop_token stop, std::shared_ptr<libusb_context> context, std::size_t number) {
    VELK_LOG_INFO("USB event handler n.%zu started.", number);
    while (!stop.stop_requested()) {
        // Waits for events and runs the completion callbacks on this thread. An error is logged
        // and the loop goes on; only a stop request ends it.
        const int rc = libusb_handle_events(context.get());
        if (rc < 0) VELK_LOG_ERROR("Failed to process USB events: %s.", libusb_strerror(rc));
    }
    VELK_LOG_INFO("USB event handler n.%zu terminated.", number);
}

}  // namespace impl

UsbContext::UsbContext(const velk::thread::ThreadParams& params) {
    const libusb_version* version = libusb_get_version();
    VELK_LOG_DEBUG("Using libusb %d.%d.%d.%d%s.", version->major, version->minor, version->micro, version->nano,
                   version->rc);

    // libusb prints to stderr every line that no global callback takes (a context callback gets
    // it in addition), so the lines are taken globally, before libusb_init logs its first one.
    libusb_set_log_cb(nullptr, &LibusbLogCallback, LIBUSB_LOG_CB_GLOBAL);

    libusb_context* raw = nullptr;
    const int rc = libusb_init(&raw);
    if (rc < 0) throw std::runtime_error(velk::log::Format("Call of libusb_init failed: %s.", libusb_strerror(rc)));

    const int level_rc = libusb_set_option(raw, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
    if (level_rc < 0) VELK_LOG_WARN("Failed to configure libusb log level: %s.", Errc(level_rc).c_str());

    // From here on the shared pointer owns the context and calls libusb_exit with the last
    // reference.
    context_ = std::shared_ptr<libusb_context>(raw, [](libusb_context* ctx) { libusb_exit(ctx); });
    events_ = std::make_shared<impl::EventHandler>(context_, params);
}

UsbContext::~UsbContext() {
    events_.reset();
    context_.reset();
}

std::vector<UsbDevice> UsbContext::EnumerateDevices(std::uint16_t vendor_id, std::uint16_t product_id) {
    return EnumerateDevices([vendor_id, product_id](const libusb_device_descriptor& d) {
        return d.idVendor == vendor_id && d.idProduct == product_id;
    });
}

std::vector<UsbDevice> UsbContext::EnumerateDevices(
    const std::function<bool(const libusb_device_descriptor&)>& predicate) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_.get(), &list);
    std::vector<libusb_device*> devices;
    // A negative count is a libusb error; it leaves the vector empty, so the caller gets an empty
    // result.
    if (count > 0) devices.assign(list, list + count);
    // The 0 frees the array but keeps the reference held on each device. Rejected devices give
    // theirs back below, kept ones when their UsbDevice releases them.
    if (list != nullptr) libusb_free_device_list(list, 0);
    VELK_LOG_DEBUG("Found %zu USB devices connected to the system.", devices.size());

    std::vector<libusb_device*> kept;
    for (libusb_device* device : devices) {
        libusb_device_descriptor descriptor{};
        const int rc = libusb_get_device_descriptor(device, &descriptor);
        if (rc < 0) {
            VELK_LOG_ERROR("Failed to retrieve device descriptor for device plugged in port %d: %s.",
                           libusb_get_port_number(device), libusb_strerror(rc));
            // The device is not skipped: the predicate sees a descriptor of zeros and decides.
            descriptor = libusb_device_descriptor{};
        }
        // An empty std::function matches nothing, so every device is released.
        if (predicate && predicate(descriptor)) {
            kept.push_back(device);
        } else {
            libusb_unref_device(device);
        }
    }
    const bool plural = kept.size() >= 2;
    VELK_LOG_DEBUG("There %s %zu USB device%s matching predicate %p.", plural ? "are" : "is", kept.size(),
                   plural ? "s" : "", static_cast<const void*>(&predicate));

    std::vector<UsbDevice> result;
    result.reserve(kept.size());
    for (libusb_device* device : kept)
        result.emplace_back(device, events_);
    return result;
}

}  // namespace velk::usb::device
