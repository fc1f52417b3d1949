#pragma once

// Test support: bounded waiting and the names of this process's threads.

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velk::testing {

// How long a test waits for something it expects to happen. The bound only keeps a failing test
// from hanging: a loaded machine may take long, so no wait for an expected event gives up earlier.
// Waits that are meant to run out (something must not happen) choose their own short bound.
inline constexpr std::chrono::seconds kWaitBound{60};

// An internal shutter whose await keeps its window on a loaded machine: the await gives the
// readout the shutter and 0.1 s of real time, whatever the emulator's time scale. A test configures
// kLongShutter seconds and lets the emulated time run kLongShutterTimeScale times as fast, so the
// shutter passes in 1 ms of real time and the await's window is 10.1 s. Rates of the stream are
// per emulated second: 1/10,000 of those of a 1 ms shutter give the same data.
inline constexpr float kLongShutter = 10.0f;
inline constexpr double kLongShutterTimeScale = 1e4;

// Waits until the condition holds; the bound only keeps a failing test from hanging.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = kWaitBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The names of the threads of this process, from /proc/self/task/*/comm.
inline std::vector<std::string> ThreadNames() {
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

inline std::size_t CountThreads(const std::string& name) {
    std::size_t n = 0;
    for (const std::string& t : ThreadNames())
        if (t == name) ++n;
    return n;
}

// Waits until exactly `count` threads carry the name. A thread that has been joined can still be
// listed for a moment (the kernel removes its task after the join returns), so a test that has
// just ended threads waits for the count instead of reading it once.
inline bool ThreadCountReaches(const std::string& name, std::size_t count,
                               std::chrono::milliseconds bound = kWaitBound) {
    return WaitFor([&] { return CountThreads(name) == count; }, bound);
}

}  // namespace velk::testing
