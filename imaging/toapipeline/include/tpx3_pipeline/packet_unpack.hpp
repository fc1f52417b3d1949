#pragma once

// Raw Timepix3 packets: 6 bytes on the wire, read as one 48-bit little-endian value.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velk/named_type.hpp"

namespace tpx3_pipeline::raw_pkt_converter {

struct HeaderMaskPhantom {};
// One byte per packet of a group of up to four: 0xFF pixel, 0x0F configuration, 0xF0 other,
// 0x00 control.
using HeaderMask = velk::NamedType<std::uint32_t, HeaderMaskPhantom>;

// Number of mask bytes that are 0xFF (0 to 4). Throws std::domain_error "Header mask contains
// unsupported packet type!" when a byte is neither 0x00 nor 0xFF.
int DataPacketCount(HeaderMask mask);

}  // namespace tpx3_pipeline::raw_pkt_converter

namespace peripherals::timepix3::data_packet {

inline constexpr std::size_t kPacketSize = 6;
inline constexpr std::uint64_t kPacketBits = 0xFFFFFFFFFFFFull;

enum class PacketType : std::uint8_t {
    Pixel = 0,          // 00
    Configuration = 1,  // 01
    Other = 2,          // 10
    Control = 3,        // 11
};

// The 48-bit value of the packet at p (6 readable bytes).
inline std::uint64_t Read(const void* p) noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    std::uint32_t lo;
    std::uint16_t hi;
    std::memcpy(&lo, b, 4);
    std::memcpy(&hi, b + 4, 2);
    return std::uint64_t{lo} | (std::uint64_t{hi} << 32);
}

// Writes the low 48 bits of v as one packet at p.
inline void Write(void* p, std::uint64_t v) noexcept {
    auto* b = static_cast<unsigned char*>(p);
    for (int i = 0; i < 6; ++i)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr PacketType TypeOf(std::uint64_t v) noexcept { return static_cast<PacketType>((v >> 46) & 3); }

// Mask byte of a single packet of the given type.
constexpr std::uint32_t MaskOf(PacketType type) noexcept {
    switch (type) {
        case PacketType::Pixel: return 0xFF;
        case PacketType::Configuration: return 0x0F;
        case PacketType::Other: return 0xF0;
        case PacketType::Control: return 0x00;
    }
    return 0x00;
}

// Fields common to every pixel packet.
constexpr std::uint32_t Address(std::uint64_t v) noexcept { return static_cast<std::uint32_t>((v >> 30) & 0xFFFF); }
constexpr std::uint32_t Tot(std::uint64_t v) noexcept { return static_cast<std::uint32_t>((v >> 20) & 0x3FF); }

// Data-driven pixel packet.
constexpr std::uint32_t CoarseToa(std::uint64_t v) noexcept { return static_cast<std::uint32_t>((v >> 4) & 0xFFFF); }
constexpr std::uint32_t FineToa(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v & 0xF); }

// Data-driven control packet: 32-bit timestamp in coarse ticks and TDC flags (bit 0: TDC 0 ...).
constexpr std::uint32_t CtrlTimestamp(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v); }
constexpr std::uint32_t TdcFlags(std::uint64_t v) noexcept { return static_cast<std::uint32_t>((v >> 36) & 7); }

// Frame-based ToA/ToT packet (mode 8): 20-bit ToA as sent.
constexpr std::uint32_t FrameToa(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v & 0xFFFFF); }

// Frame-based iToT/EvCount packet (mode 9).
constexpr std::uint32_t EventCount(std::uint64_t v) noexcept { return static_cast<std::uint32_t>((v >> 20) & 0x3FF); }
constexpr std::uint32_t Itot(std::uint64_t v) noexcept { return static_cast<std::uint32_t>((v >> 4) & 0x3FFF); }

}  // namespace peripherals::timepix3::data_packet
