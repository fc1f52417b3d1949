#pragma once

// The refusal of a request the firmware rejects with one of its status codes.

#include "velk/emu/firmware/answer.hpp"

namespace velk::emu::firmware {
namespace {

inline Answer Firmware(int status) { return Answer::Refuse(DeviceError::Firmware(status)); }

}  // namespace
}  // namespace velk::emu::firmware
