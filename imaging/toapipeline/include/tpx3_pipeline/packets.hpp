#pragma once

// Records of decoded Timepix3 packets and the containers the converters fill.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace tpx3_pipeline::raw_pkt_converter {

namespace dd_toa_tot {

// A decoded pixel hit: 16 bytes, address, tot, toa. Data-driven toa is in units of 1/16 coarse
// tick (1.5625 ns) since the time reference; frame-based toa is the 20-bit value as sent.
//
// Arrays allocated with new[] come from the process-wide packet ring. The allocation function is
// non-throwing: when the ring has no room, or its range cannot be reserved, the new-expression
// yields null (and the failure is logged).
class Packet {
public:
    Packet() = default;  // not initialised: arrays are written by the converters
    constexpr Packet(std::uint32_t address, std::uint32_t tot, std::uint64_t toa) noexcept
        : address_(address), tot_(tot), toa_(toa) {}

    constexpr std::uint32_t Address() const noexcept { return address_; }
    constexpr std::uint32_t Tot() const noexcept { return tot_; }
    constexpr std::uint64_t Toa() const noexcept { return toa_; }
    constexpr void SetAddress(std::uint32_t v) noexcept { address_ = v; }
    constexpr void SetTot(std::uint32_t v) noexcept { tot_ = v; }
    constexpr void SetToa(std::uint64_t v) noexcept { toa_ = v; }

    friend constexpr bool operator==(const Packet&, const Packet&) noexcept = default;

    static void* operator new[](std::size_t size) noexcept;
    static void operator delete[](void* pointer, std::size_t size) noexcept;

private:
    std::uint32_t address_;
    std::uint32_t tot_;
    std::uint64_t toa_;
};
static_assert(sizeof(Packet) == 16 && std::is_trivially_copyable_v<Packet> &&
              std::is_trivially_default_constructible_v<Packet> && std::is_standard_layout_v<Packet>);

// Owning handle of a packet array from the ring (released with the class delete[]).
using PacketArray = std::unique_ptr<Packet[]>;

// Bytes the ring gives to an array of n packets (the 8 bytes in front hold the element count).
constexpr std::size_t PacketArrayBytes(std::size_t n) noexcept { return 16 * n + 8; }

// An array of n packets from the ring; null when the ring has no room (logged by the ring).
PacketArray AllocatePacketArray(std::size_t n);

// Times in ToA units (1.5625 ns).
struct Metadata {
    std::uint64_t shutter_start = 0;
    std::array<std::vector<std::uint64_t>, 3> tdc;  // TDC 0, 1, 2
};

// One converted block: what travels along the pipeline.
struct PacketView {
    PacketArray packets;
    std::uint64_t count = 0;
    std::uint64_t shutter_start = 0;
    std::array<std::vector<std::uint64_t>, 3> tdc;
    bool ends_shutter = false;

    std::span<Packet> Packets() noexcept { return {packets.get(), static_cast<std::size_t>(count)}; }
    std::span<const Packet> Packets() const noexcept { return {packets.get(), static_cast<std::size_t>(count)}; }
};

// The converter's output under construction.
class PacketPolicy {
public:
    // Takes an array for capacity packets from the ring; throws std::runtime_error when the ring
    // has no room (nothing is written then).
    explicit PacketPolicy(std::size_t capacity);

    Packet* Data() noexcept { return packets_.get(); }
    std::size_t Capacity() const noexcept { return capacity_; }
    std::uint64_t Count() const noexcept { return count_; }
    void SetCount(std::uint64_t count) noexcept { count_ = count; }
    Metadata& Meta() noexcept { return metadata_; }

    // Moves array, count and metadata into a view. A second call throws std::logic_error
    // "View has already been created!".
    PacketView CreateView();

private:
    PacketArray packets_;
    std::uint64_t count_ = 0;
    Metadata metadata_;
    bool view_created_ = false;
    std::size_t capacity_ = 0;
};

}  // namespace dd_toa_tot

namespace seq_toa_tot {

using Packet = dd_toa_tot::Packet;  // toa holds the 20-bit frame-based ToA

// Frame-based ToA/ToT output: records.capacity() covers every packet of the block,
// records.size() == count.
struct Packets {
    std::vector<Packet> records;
    std::size_t count = 0;
};

struct PacketPolicy {};

}  // namespace seq_toa_tot

namespace seq_itot_event {

class Packet {
public:
    Packet() = default;
    constexpr Packet(std::uint32_t address, std::uint32_t itot, std::uint64_t evcount) noexcept
        : address_(address), itot_(itot), evcount_(evcount) {}

    constexpr std::uint32_t Address() const noexcept { return address_; }
    constexpr std::uint32_t Itot() const noexcept { return itot_; }
    constexpr std::uint64_t EvCount() const noexcept { return evcount_; }

    friend constexpr bool operator==(const Packet&, const Packet&) noexcept = default;

private:
    std::uint32_t address_;
    std::uint32_t itot_;
    std::uint64_t evcount_;
};
static_assert(sizeof(Packet) == 16 && std::is_trivially_copyable_v<Packet>);

struct Packets {
    std::vector<Packet> records;
    std::size_t count = 0;
};

struct PacketPolicy {};

}  // namespace seq_itot_event

}  // namespace tpx3_pipeline::raw_pkt_converter
