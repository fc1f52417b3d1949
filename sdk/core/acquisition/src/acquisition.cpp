/*
 * Holds the shared helpers of the acquisition modules: texts for two enumerations, the readout
 * counters and the guarded call of the data callback. CountKeeper keeps received, delivered and
 * dropped totals for bytes, packets and units; Reset() clears them, Get() copies them out and
 * Log() prints such a copy. CallDataCallback() turns an exception of the callback into a false
 * result.
 */
#include "velk/sdk/acquisition/acquisition.hpp"

#include <exception>

#include "data_callback.hpp"
#include "velk/log.hpp"

namespace velk::sdk::acquisition {

const char* ToString(PixelDepth depth) noexcept {
    switch (depth) {
        case PixelDepth::Bit8Depth: return "Bit8Depth";
        case PixelDepth::Bit10Depth: return "Bit10Depth";
        case PixelDepth::Bit14Depth: return "Bit14Depth";
        case PixelDepth::Bit48Depth: return "Bit48Depth";
        case PixelDepth::UnknownDepth: return "UnknownDepth";
    }
    // Reached by a value that no case names, such as one cast from an integer.
    return "<UNKNOWN>";
}

const char* ToString(AbortType type) noexcept {
    switch (type) {
        case AbortType::WaitForData: return "WaitForData";
        case AbortType::Immediate: return "Immediate";
    }
    return "<UNKNOWN>";
}

// The nine counters are cleared one by one, so a Get() running meanwhile can see some old values
// and some zeros.
void CountKeeper::Reset() noexcept {
    for (auto* counter : {&bytes_received_, &bytes_delivered_, &bytes_dropped_, &packets_received_, &packets_delivered_,
                          &packets_dropped_, &units_received_, &units_delivered_, &units_dropped_})
        counter->store(0, kOrder);
}

AcquisitionCounts CountKeeper::Get() const noexcept {
    AcquisitionCounts c;
    c.bytes_received = bytes_received_.load(kOrder);
    c.bytes_delivered = bytes_delivered_.load(kOrder);
    c.bytes_dropped = bytes_dropped_.load(kOrder);
    c.packets_received = packets_received_.load(kOrder);
    c.packets_delivered = packets_delivered_.load(kOrder);
    c.packets_dropped = packets_dropped_.load(kOrder);
    c.units_received = units_received_.load(kOrder);
    c.units_delivered = units_delivered_.load(kOrder);
    c.units_dropped = units_dropped_.load(kOrder);
    return c;
}

void CountKeeper::Log(const char* module) const {
    using ULL = unsigned long long;
    const AcquisitionCounts c = Get();
    VELK_LOG_INFO(
        "%s received %llu bytes, delivered %llu, dropped %llu; %llu records made, %llu delivered, %llu "
        "dropped; %llu units made, %llu delivered, %llu dropped.",
        module, static_cast<ULL>(c.bytes_received), static_cast<ULL>(c.bytes_delivered),
        static_cast<ULL>(c.bytes_dropped), static_cast<ULL>(c.packets_received), static_cast<ULL>(c.packets_delivered),
        static_cast<ULL>(c.packets_dropped), static_cast<ULL>(c.units_received), static_cast<ULL>(c.units_delivered),
        static_cast<ULL>(c.units_dropped));
}

// An exception that left a thread's function would end the process through std::terminate. Here it
// is logged and becomes false, so the caller can end the readout in its usual way.
bool CallDataCallback(IAcquisition& acq, const IAcquisition::DataCallback& on_data) {
    try {
        on_data(acq);
        return true;
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("%s: the data callback threw, the readout ends: %s.", acq.Name(), e.what());
    } catch (...) {
        VELK_LOG_ERROR("%s: the data callback threw, the readout ends.", acq.Name());
    }
    return false;
}

}  // namespace velk::sdk::acquisition
