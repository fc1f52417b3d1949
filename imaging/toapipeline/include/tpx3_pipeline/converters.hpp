#pragma once

// Converters from raw Timepix3 bytes to packet records.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tpx3_pipeline/packet_unpack.hpp"
#include "tpx3_pipeline/packets.hpp"
#include "tpx3_pipeline/toa_extend.hpp"

namespace tpx3_pipeline::raw_pkt_converter {

namespace dd_toa_tot {

template <typename Policy = PacketPolicy>
class Logic;

// Data-driven converter; keeps the last extended ToA and the shutter start from block to block.
// Used by one serial pipeline step at a time.
template <>
class Logic<PacketPolicy> {
public:
    using LastToa = intrinsics::LastToa;

    // Converts the whole packets of [first, last) in stream order: pixels become packets with
    // extended times, control packets move the time or feed the TDC lists.
    //
    // When a shutter start is needed, it is taken from the block's first control packet (the
    // all-ones word 0xFFFFFFFFFFFF is none); when no time is known yet (L is 0: a new stream), L
    // is first set to that shutter start, so the pixels in front of the first control packet
    // extend relative to the shutter start.
    // A block without a whole packet returns an empty view and keeps the request.
    //
    // Throws on an unsupported packet type, on a non-empty block without control packet while a
    // shutter start is needed, and when the packet ring has no room; the converter state is then
    // as it was before the call.
    PacketView ProcessTpx3Packets(const std::byte* first, const std::byte* last);

    // True when the first packet is a control packet. Throws std::invalid_argument "Timepix3
    // buffer is too short to contain a single packet" for a span below 6 bytes.
    bool BeginsWithCtrlPkt(std::span<const std::uint8_t> data) const;
    // Shutter start (ToA units) from the first packet of data, against the current L.
    // Same exception as BeginsWithCtrlPkt.
    std::uint64_t ExtractShutterStart(std::span<const std::uint8_t> data) const;

    // Stop or terminate: L 0, shutter start 0, a shutter start is needed again.
    void Reset() noexcept {
        last_toa_ = LastToa{0};
        shutter_start_ = 0;
        need_shutter_start_ = true;
    }
    // After a block that ends a shutter: the next block supplies a new shutter start.
    void RequestShutterStart() noexcept { need_shutter_start_ = true; }

    LastToa GetLastToa() const noexcept { return last_toa_; }
    void SetLastToa(LastToa l) noexcept { last_toa_ = l; }
    std::uint64_t ShutterStart() const noexcept { return shutter_start_; }
    bool NeedShutterStart() const noexcept { return need_shutter_start_; }

private:
    LastToa last_toa_{0};
    std::uint64_t shutter_start_ = 0;
    bool need_shutter_start_ = true;
};

}  // namespace dd_toa_tot

namespace seq_toa_tot {

template <typename Policy = PacketPolicy>
class Logic;

// Frame-based ToA/ToT converter (mode 8): pixels become records, control packets are skipped,
// configuration and other packets throw std::domain_error "Header mask contains unsupported
// packet type!". A length that is not a multiple of 6 is logged and its tail ignored.
template <>
class Logic<PacketPolicy> {
public:
    Packets ProcessTpx3Packets(const std::byte* first, const std::byte* last) const;
};

}  // namespace seq_toa_tot

namespace seq_itot_event {

template <typename Policy = PacketPolicy>
class Logic;

// Frame-based iToT/EvCount converter (mode 9), with the same rules as seq_toa_tot.
template <>
class Logic<PacketPolicy> {
public:
    Packets ProcessTpx3Packets(const std::byte* first, const std::byte* last) const;
};

}  // namespace seq_itot_event

}  // namespace tpx3_pipeline::raw_pkt_converter
