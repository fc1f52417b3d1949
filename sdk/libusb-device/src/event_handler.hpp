#pragma once

#include <libusb-1.0/libusb.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "velk/thread/thread.hpp"

namespace velk::usb::device::impl {

// Runs libusb's event loop on a thread of its own while at least one device handle is registered.
class EventHandler {
public:
    EventHandler(std::shared_ptr<libusb_context> context, velk::thread::ThreadParams params);
    ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    // EINVAL for a handle already registered; the first handle starts the event thread (the
    // system's error, e.g. EAGAIN, when it cannot be started: the handle is then not registered).
    std::error_code AddDevice(libusb_device_handle* handle);
    // EINVAL for an unknown handle; the last handle stops the event thread (joined at the next start
    // or at destruction).
    std::error_code RemoveDevice(libusb_device_handle* handle);

private:
    static void EventHandlerFn(std::stop_token stop, std::shared_ptr<libusb_context> context, std::size_t number);

    std::jthread thread_;
    std::shared_ptr<libusb_context> context_;
    std::vector<libusb_device_handle*> handles_;
    velk::thread::ThreadParams params_;
    std::mutex mutex_;  // the handle list and the thread member
};

}  // namespace velk::usb::device::impl
