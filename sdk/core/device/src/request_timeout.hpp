#pragma once

// How long the module sources wait for the board to answer one vendor request.

#include <chrono>

namespace velk::sdk {

constexpr std::chrono::duration<double> kTimeout{10.0};

}  // namespace velk::sdk
