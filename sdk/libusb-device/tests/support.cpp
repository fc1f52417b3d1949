#include "support.hpp"

#include <libusb-1.0/libusb.h>

#include <dirent.h>

#include <fstream>

namespace usbtest {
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
