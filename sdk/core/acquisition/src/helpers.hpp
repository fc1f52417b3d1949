#pragma once

// Small helpers the acquisition sources share.

#include <any>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <typeinfo>

namespace velk::sdk::acquisition {
namespace {

inline std::error_code Errc(std::errc e) { return std::make_error_code(e); }

// Sleeps the whole time, resuming after a signal with what remains.
inline void SleepFor(std::chrono::nanoseconds duration) {
    timespec remaining{static_cast<time_t>(duration.count() / 1'000'000'000),
                       static_cast<long>(duration.count() % 1'000'000'000)};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// Types are told apart by their names, which also match across shared libraries.
template <typename T>
bool Holds(const std::any& value) {
    return value.has_value() && std::strcmp(value.type().name(), typeid(T).name()) == 0;
}

}  // namespace
}  // namespace velk::sdk::acquisition
