/*
 * Keeps packet arrays in one shared ring arena and hands them on as views. PacketPolicy takes its
 * array when constructed, and CreateView moves it out together with the count, shutter start and
 * TDC lists.
 */
#include "tpx3_pipeline/packets.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "tpx3_pipeline/memory_allocator.hpp"
#include "velk/log.hpp"

namespace tpx3_pipeline::raw_pkt_converter::dd_toa_tot {

// Being noexcept, this operator reports failure by returning null, and new[] then yields null
// without constructing packets; PacketPolicy turns that into an exception.
void* Packet::operator new[](std::size_t size) noexcept {
    Arena* ring = nullptr;
    try {
        ring = ArenaAllocatorSingleton::GetInstance();
    } catch (const std::exception& e) {
        // The ring's range could not be reserved (address-space limit, strict overcommit). The
        // next allocation tries again.
        VELK_LOG_ERROR("Packet ring of %zu bytes could not be reserved: %s", ArenaAllocatorSingleton::kCapacity,
                       e.what());
        VELK_LOG_ERROR("Arena allocator failed to allocate block of size %zu", size);
        return nullptr;
    }
    return ring->Allocate(size);
}

void Packet::operator delete[](void* pointer, std::size_t size) noexcept {
    ArenaAllocatorSingleton::GetInstance()->Deallocate(pointer, size);
}

PacketArray AllocatePacketArray(std::size_t n) {
    // Dividing the capacity instead of multiplying n keeps a huge count from overflowing the size.
    if (n > (ArenaAllocatorSingleton::kCapacity - 8) / 16) return nullptr;
    return PacketArray(new Packet[n]);
}

PacketPolicy::PacketPolicy(std::size_t capacity) : packets_(AllocatePacketArray(capacity)), capacity_(capacity) {
    if (!packets_) throw std::runtime_error("No room in the packet ring for " + std::to_string(capacity) + " packets");
}

PacketView PacketPolicy::CreateView() {
    // The array has left packets_ after the first view, so a second one would carry a null array.
    if (view_created_) throw std::logic_error("View has already been created!");
    view_created_ = true;
    PacketView view;
    view.packets = std::move(packets_);
    view.count = count_;
    view.shutter_start = metadata_.shutter_start;
    view.tdc = std::move(metadata_.tdc);
    return view;
}

}  // namespace tpx3_pipeline::raw_pkt_converter::dd_toa_tot
