/*
 * Widens the short time of one packet to a full timestamp with the help of the previous one.
 * Extend returns the value to pass in with the next packet; TDC control packets only add to the
 * metadata lists and hand last back unchanged.
 */
#include "tpx3_pipeline/toa_extend.hpp"

#include <stdexcept>

namespace tpx3_pipeline::raw_pkt_converter::dd_toa_tot::intrinsics {

namespace {

// TDC control packet: T * 16 goes to every flagged list; L is unchanged.
void ExtendTdcControlPacket(std::uint64_t v, LastToa last, Metadata& metadata) {
    using namespace peripherals::timepix3::data_packet;
    if (v == kPacketBits) return;
    // A time field of all ones carries no time of its own, so the last one is used.
    const std::uint64_t t =
        (v & 0x3FFFFFFFFFFFull) == 0x3FFFFFFFFFFFull ? last.get() : ExtendTimestamp(last.get(), CtrlTimestamp(v));
    const std::uint32_t flags = TdcFlags(v);
    // One packet can feed several lists: flags 0b101 append to lists 0 and 2.
    for (int i = 0; i < 3; ++i)
        if (flags & (1u << i)) metadata.tdc[i].push_back(t * 16);
}

}  // namespace

LastToa Extend(HeaderMask mask, std::uint64_t v, LastToa last, Metadata& metadata) {
    using namespace peripherals::timepix3::data_packet;
    switch (mask.get()) {
        case 0xFF: return LastToa{ExtendPixel(last.get(), CoarseToa(v))};
        case 0x00:
            if (TdcFlags(v) == 0) return LastToa{ExtendTimestamp(last.get(), CtrlTimestamp(v))};
            ExtendTdcControlPacket(v, last, metadata);
            return last;
        case 0x0F: throw std::runtime_error("Encountered Timepix3 packet with unsupported header CFG");
        case 0xF0: throw std::runtime_error("Encountered Timepix3 packet with unsupported header UNKNOWN");
        default: throw std::domain_error("Header mask contains unsupported packet type!");
    }
}

}  // namespace tpx3_pipeline::raw_pkt_converter::dd_toa_tot::intrinsics
