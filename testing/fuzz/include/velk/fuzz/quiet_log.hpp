#pragma once

// The fuzz targets' log: every line is formatted (a receiver takes debug lines), none is printed.

#include "velk/log.hpp"

namespace velk::fuzz {

inline void DiscardLine(void*, const velk::log::Message&) {}

inline void QuietLog() {
    velk::log::SetStderrVerbosity(-9);
    velk::log::AddCallback("fuzz", &DiscardLine, nullptr, velk::log::kDebug);
}

}  // namespace velk::fuzz
