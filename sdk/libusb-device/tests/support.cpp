#include "support.hpp"

#include <libusb-1.0/libusb.h>

#include <dirent.h>

#include <fstream>

namespace usbtest {

LogCapture::LogCapture(int verbosity) : id_("usbtest-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))) {
    velk::log::AddCallback(id_, &LogCapture::Fn, this, verbosity);
}

LogCapture::~LogCapture() { velk::log::RemoveCallback(id_); }

void LogCapture::Fn(void* user, const velk::log::Message& m) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(m.verbosity, m.message);
}

std::size_t LogCapture::Count(int verbosity, const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [v, m] : lines_)
        if (v == verbosity && m.find(text) != std::string::npos) ++n;
    return n;
}

std::size_t LogCapture::CountAny(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [v, m] : lines_)
        if (m.find(text) != std::string::npos) ++n;
    return n;
}

std::vector<std::pair<int, std::string>> LogCapture::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void LogCapture::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::size_t CountThreads(const std::string& name) {
    std::size_t n = 0;
    for (const std::string& t : ThreadNames())
        if (t == name) ++n;
    return n;
}

RawIoStandIn& RawIo() {
    static RawIoStandIn state;
    return state;
}

RawIoScope::RawIoScope(int supports, int set_result, int max_size) {
    RawIo().supports = supports;
    RawIo().set_result = set_result;
    RawIo().max_size = max_size;
    RawIo().set_calls = 0;
}

RawIoScope::~RawIoScope() {
    RawIo().supports = 0;
    RawIo().set_result = 0;
    RawIo().max_size = 4096;
}

}  // namespace usbtest

// Stand-ins of the raw-I/O functions that libusb 1.0.26 lacks; the library finds them at run time
// because the test binary exports its symbols.
extern "C" {
__attribute__((visibility("default"))) int libusb_endpoint_supports_raw_io(libusb_device_handle*, std::uint8_t) {
    return usbtest::RawIo().supports.load();
}
__attribute__((visibility("default"))) int libusb_endpoint_set_raw_io(libusb_device_handle*, std::uint8_t, int) {
    ++usbtest::RawIo().set_calls;
    return usbtest::RawIo().set_result.load();
}
__attribute__((visibility("default"))) int libusb_get_max_raw_io_transfer_size(libusb_device_handle*, std::uint8_t) {
    return usbtest::RawIo().max_size.load();
}
}
