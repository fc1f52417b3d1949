#include "tpx3_pipeline/packets.hpp"

#include <stdexcept>
#include <string>

#include "tpx3_pipeline/memory_allocator.hpp"

namespace tpx3_pipeline::raw_pkt_converter::dd_toa_tot {

void* Packet::operator new[](std::size_t size) noexcept {
    return ArenaAllocatorSingleton::GetInstance()->Allocate(size);
}

void Packet::operator delete[](void* pointer, std::size_t size) noexcept {
    ArenaAllocatorSingleton::GetInstance()->Deallocate(pointer, size);
}

PacketArray AllocatePacketArray(std::size_t n) {
    if (n > (ArenaAllocatorSingleton::kCapacity - 8) / 16)
        return nullptr;
    return PacketArray(new Packet[n]);
}

PacketPolicy::PacketPolicy(std::size_t capacity) : packets_(AllocatePacketArray(capacity)), capacity_(capacity) {
    if (!packets_)
        throw std::runtime_error("No room in the packet ring for " + std::to_string(capacity) + " packets");
}

PacketView PacketPolicy::CreateView() {
    if (view_created_)
        throw std::logic_error("View has already been created!");
    view_created_ = true;
    PacketView view;
    view.packets = std::move(packets_);
    view.count = count_;
    view.shutter_start = metadata_.shutter_start;
    view.tdc = std::move(metadata_.tdc);
    return view;
}

}  // namespace tpx3_pipeline::raw_pkt_converter::dd_toa_tot
