#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velk/log.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"

namespace usbtest {

using LogCapture = velk::testing::LogCapture;

// Names of the threads of this process.
using velk::testing::CountThreads;
using velk::testing::ThreadCountReaches;
using velk::testing::ThreadNames;

// Behaviour of the raw-I/O stand-ins this test binary exports.
struct RawIoStandIn {
    std::atomic<int> supports{0};     // result of libusb_endpoint_supports_raw_io
    std::atomic<int> set_result{0};   // result of libusb_endpoint_set_raw_io
    std::atomic<int> max_size{4096};  // result of libusb_get_max_raw_io_transfer_size
    std::atomic<int> set_calls{0};
};
RawIoStandIn& RawIo();

// Restores the stand-ins' defaults (raw I/O not supported) when it goes out of scope.
class RawIoScope {
public:
    RawIoScope(int supports, int set_result, int max_size);
    ~RawIoScope();
};

}  // namespace usbtest
