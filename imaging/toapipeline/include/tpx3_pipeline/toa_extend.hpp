#pragma once

// Extension of Timepix3 times of arrival to 64 bits against the last time seen.
//
// Units: L (LastToa) is in coarse ticks (25 ns); packet toa, TDC timestamps and shutter starts
// are in ToA units of 1/16 coarse tick.

#include <cstdint>

#include "tpx3_pipeline/packet_unpack.hpp"
#include "tpx3_pipeline/packets.hpp"
#include "velk/named_type.hpp"

namespace tpx3_pipeline::raw_pkt_converter::dd_toa_tot::intrinsics {

struct LastToaPhantom {};
using LastToa = velk::NamedType<std::uint64_t, LastToaPhantom>;

// Extended coarse ToA of a pixel with the 16-bit coarse ToA c: the value whose low 16 bits are c
// in the window L - 0x8000 ... L + 0x7FFF. The window never reaches below zero: for L below
// 0x8000 it is 0 ... 0xFFFF (the result is c itself).
constexpr std::uint64_t ExtendPixel(std::uint64_t last, std::uint32_t coarse) noexcept {
    const std::uint64_t x = last + 0x7FFF;
    std::uint64_t e = x - ((x - coarse) & 0xFFFF);
    if (e > x)  // wrapped below zero
        e += 0x10000;
    return e;
}

// Extended value of a 32-bit control timestamp t: the first value at or above max(L - 0x7FFF, 0)
// whose low 32 bits are t. A time a little older than L lands in the past, also when it lies in
// the 2^32 period before L's.
constexpr std::uint64_t ExtendTimestamp(std::uint64_t last, std::uint32_t t) noexcept {
    const std::uint64_t lo = last > 0x7FFF ? last - 0x7FFF : 0;
    return lo + ((t - lo) & 0xFFFFFFFFull);
}

// Shutter start in ToA units from the control packet value v, against L as it was before the
// block: its timestamp extended like any control time.
constexpr std::uint64_t ShutterStartOf(std::uint64_t last, std::uint64_t v) noexcept {
    return ExtendTimestamp(last, static_cast<std::uint32_t>(v)) * 16;
}

// Extends one packet (v its 48-bit value, mask its single mask byte) and returns the new L:
// - 0xFF pixel: the packet's extended coarse ToA;
// - 0x00 control: a timestamp moves L; a TDC packet appends T * 16 to each flagged TDC list of
//   metadata and leaves L; 0xFFFFFFFFFFFF is skipped;
// - 0x0F / 0xF0: throws std::runtime_error "Encountered Timepix3 packet with unsupported header "
//   followed by "CFG" / "UNKNOWN";
// - any other mask: throws std::domain_error "Header mask contains unsupported packet type!".
LastToa Extend(HeaderMask mask, std::uint64_t v, LastToa last, Metadata& metadata);

}  // namespace tpx3_pipeline::raw_pkt_converter::dd_toa_tot::intrinsics
