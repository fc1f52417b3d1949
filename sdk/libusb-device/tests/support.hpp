#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velk/log.hpp"

namespace usbtest {

// Collects the log lines of the process while it lives.
class LogCapture {
public:
    explicit LogCapture(int verbosity = velk::log::kDebug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines at exactly this verbosity that contain the text.
    std::size_t Count(int verbosity, const std::string& text) const;
    bool Has(int verbosity, const std::string& text) const { return Count(verbosity, text) > 0; }
    // Lines of any verbosity that contain the text.
    std::size_t CountAny(const std::string& text) const;
    std::vector<std::pair<int, std::string>> Lines() const;
    void Clear();

private:
    static void Fn(void* user, const velk::log::Message& m);
    std::string id_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

// Names of the threads of this process.
std::vector<std::string> ThreadNames();
std::size_t CountThreads(const std::string& name);

// Behaviour of the raw-I/O stand-ins this test binary exports.
struct RawIoStandIn {
    std::atomic<int> supports{0};    // result of libusb_endpoint_supports_raw_io
    std::atomic<int> set_result{0};  // result of libusb_endpoint_set_raw_io
    std::atomic<int> max_size{4096}; // result of libusb_get_max_raw_io_transfer_size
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
