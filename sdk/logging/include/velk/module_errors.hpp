#pragma once

// The error helpers the SDK modules' sources share (each source keeps its own copy: internal linkage).

#include <string>
#include <system_error>

#include "velk/log.hpp"

namespace velk::sdk {
namespace {

inline std::error_code Errc(std::errc e) { return std::make_error_code(e); }

inline void LogFailure(const std::string& text, const std::error_code& ec) {
    VELK_LOG_ERROR("%s - %s: %s.", text.c_str(), ec.category().name(), ec.message().c_str());
}

}  // namespace
}  // namespace velk::sdk
