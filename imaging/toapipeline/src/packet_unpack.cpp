/*
 * Counts the data packets a header mask flags: among its four low bytes 0xFF counts and 0x00 does
 * not, so 0xFF00FFFF gives 3.
 */
#include "tpx3_pipeline/packet_unpack.hpp"

#include <stdexcept>

namespace tpx3_pipeline::raw_pkt_converter {

int DataPacketCount(HeaderMask mask) {
    int count = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t byte = (mask.get() >> (8 * i)) & 0xFF;
        if (byte == 0xFF)
            ++count;
        else if (byte != 0x00)
            throw std::domain_error("Header mask contains unsupported packet type!");
    }
    return count;
}

}  // namespace tpx3_pipeline::raw_pkt_converter
