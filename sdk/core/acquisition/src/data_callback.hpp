#pragma once

// The guarded call of an acquisition's data callback, shared by the acquisition modules.

#include "velk/sdk/acquisition/acquisition.hpp"

namespace velk::sdk::acquisition {

// Hands the current unit of `acq` to `on_data`. A throw is logged with the module's name and gives
// false: the caller ends the readout and counts the unit as dropped.
bool CallDataCallback(IAcquisition& acq, const IAcquisition::DataCallback& on_data);

}  // namespace velk::sdk::acquisition
