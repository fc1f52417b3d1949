#include "velk/sdk/acquisition/acquisition.hpp"

namespace velk::sdk::acquisition {

const char* ToString(PixelDepth depth) noexcept {
    switch (depth) {
        case PixelDepth::Bit8Depth: return "Bit8Depth";
        case PixelDepth::Bit10Depth: return "Bit10Depth";
        case PixelDepth::Bit14Depth: return "Bit14Depth";
        case PixelDepth::Bit48Depth: return "Bit48Depth";
        case PixelDepth::UnknownDepth: return "UnknownDepth";
    }
    return "<UNKNOWN>";
}

const char* ToString(AbortType type) noexcept {
    switch (type) {
        case AbortType::WaitForData: return "WaitForData";
        case AbortType::Immediate: return "Immediate";
    }
    return "<UNKNOWN>";
}

}  // namespace velk::sdk::acquisition
