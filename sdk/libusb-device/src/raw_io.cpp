/*
 * Looks up three libusb raw-I/O functions among the symbols loaded in the process and keeps the
 * result for later calls.
 */
#include "raw_io.hpp"

#include <dlfcn.h>

namespace velk::usb::device::impl {
namespace {

template <typename Fn>
Fn Lookup(const char* name) {
    // dlsym gives null for an absent symbol, which leaves that pointer null.
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

const RawIo& GetRawIo() {
    static const RawIo raw_io = [] {
        RawIo r;
        r.supports = Lookup<decltype(r.supports)>("libusb_endpoint_supports_raw_io");
        r.set = Lookup<decltype(r.set)>("libusb_endpoint_set_raw_io");
        r.max_size = Lookup<decltype(r.max_size)>("libusb_get_max_raw_io_transfer_size");
        return r;
    }();
    return raw_io;
}

}  // namespace velk::usb::device::impl
