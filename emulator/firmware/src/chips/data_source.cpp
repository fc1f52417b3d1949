/*
 * Queues what the chip sends to the host and hands it out transfer by transfer when the bus calls
 * Fill. Items leave in the order they were pushed: plain chunks, ready replies, and stream units,
 * which may still grow while open. Only units count towards the sent and queued totals and obey
 * withholding, faults and capacity. mutex_ guards the queue; Wake and the unplug request are made
 * after it is released.
 */
#include "velk/emu/firmware/chips/data_source.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "velk/emu/bus.hpp"

namespace velk::emu::firmware::chips {

void ChipDataSource::SetModel(Model* model) {
    std::lock_guard lock(mutex_);
    model_ = model;
}

// Not marked as a unit, so a matrix read-back passes while the stream is withheld and takes no
// buffer room.
void ChipDataSource::Push(std::vector<std::uint8_t> chunk) {
    {
        std::lock_guard lock(mutex_);
        Item item;
        item.data = std::move(chunk);
        items_.push_back(std::move(item));
    }
    Wake();
}

void ChipDataSource::PushReply(Reply reply) {
    {
        std::lock_guard lock(mutex_);
        Item item;
        item.is_reply = true;
        item.reply = reply;
        items_.push_back(std::move(item));
    }
    Wake();
}

void ChipDataSource::PushUnit(std::vector<std::uint8_t> unit, bool zero_length_end, bool wake) {
    {
        std::lock_guard lock(mutex_);
        queued_ += unit.size();
        Item item;
        item.data = std::move(unit);
        item.unit = true;
        item.zero_length_end = zero_length_end;
        // An empty unit still ends with its short (zero-length) transfer.
        item.zero_length_due = item.data.empty();
        items_.push_back(std::move(item));
    }
    // Callers that hold the shutter lock pass false and wake the source themselves after releasing
    // it.
    if (wake) Wake();
}

void ChipDataSource::OpenUnit(bool zero_length_end) {
    std::lock_guard lock(mutex_);
    // One open unit at a time, and it has to be the last item: OpenItem looks only at the back of
    // the queue.
    if (OpenItem() != nullptr) return;
    Item item;
    item.unit = true;
    item.open = true;
    item.zero_length_end = zero_length_end;
    items_.push_back(std::move(item));
}

void ChipDataSource::AppendUnit(std::span<const std::uint8_t> bytes, bool wake) {
    {
        std::lock_guard lock(mutex_);
        Item* item = OpenItem();
        // Without an open unit the bytes are dropped and not counted. The trimming below waits
        // until at least 1 MiB and half of the data has been read, so no more bytes are moved than
        // are thrown away.
        if (item == nullptr || bytes.empty()) return;
        // What the host has read is not kept.
        if (item->offset >= (std::size_t{1} << 20) && item->offset * 2 >= item->data.size()) {
            item->data.erase(item->data.begin(), item->data.begin() + static_cast<std::ptrdiff_t>(item->offset));
            item->offset = 0;
        }
        item->data.insert(item->data.end(), bytes.begin(), bytes.end());
        queued_ += bytes.size();
    }
    if (wake) Wake();
}

void ChipDataSource::CloseUnit(bool wake) {
    {
        std::lock_guard lock(mutex_);
        Item* item = OpenItem();
        if (item == nullptr) return;
        item->open = false;
        // The host had already read it all. Left in the queue without bytes, the unit would answer
        // the next transfer with a zero-length one, so it is removed unless such an end is wanted.
        if (item->offset >= item->data.size()) {
            // Everything went out in full transfers (or there was nothing): the end is a
            // zero-length transfer, or none when the unit ends with its last full one.
            if (item->zero_length_end || item->data.empty())
                item->zero_length_due = true;
            else
                items_.pop_back();
        }
    }
    if (wake) Wake();
}

// Runs with the mutex held.
ChipDataSource::Item* ChipDataSource::OpenItem() {
    if (items_.empty() || !items_.back().open) return nullptr;
    return &items_.back();
}

void ChipDataSource::SetCapacity(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
}

std::uint64_t ChipDataSource::Room() const {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return std::numeric_limits<std::uint64_t>::max();
    // PushUnit does not check the capacity, so queued_ can exceed it; the comparison keeps the
    // subtraction from wrapping.
    return capacity_ > queued_ ? capacity_ - queued_ : 0;
}

void ChipDataSource::Withhold(bool hold) {
    {
        std::lock_guard lock(mutex_);
        withheld_ = hold;
    }
    if (!hold) Wake();
}

void ChipDataSource::SetFault(std::optional<StreamFault> fault) {
    {
        std::lock_guard lock(mutex_);
        fault_ = fault;
    }
    Wake();
}

std::uint64_t ChipDataSource::StreamBytesSent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::uint64_t ChipDataSource::StreamBytesQueued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

Reply ChipDataSource::Fill(std::span<std::uint8_t> buffer) {
    Model* unplug = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return Reply::Nak();
        Item& front = items_.front();
        if (front.is_reply) {
            Reply r = front.reply;
            items_.pop_front();
            // No bytes are copied into the buffer for a ready reply, so an ACK must report none.
            if (r.IsAck()) r.length = 0;
            return r;
        }
        if (front.unit) {
            // Only units wait here; a chunk or reply at the front is still delivered while the
            // stream is withheld.
            if (withheld_ || unplugged_) return Reply::Nak();
            // A growing unit sends full transfers only: a short one would end it.
            if (front.open && front.data.size() - front.offset < buffer.size()) return Reply::Nak();
            // Tested at the start of a transfer, so the fault comes at the first boundary at or
            // past after_bytes: with 512-byte transfers and a limit of 1000, it follows after 1024
            // bytes.
            if (fault_ && sent_ >= fault_->after_bytes) {
                const StreamFault fault = *fault_;
                switch (fault.kind) {
                    case StreamFaultKind::Stall: fault_.reset(); return Reply::Stall();
                    // Unlike the stall, this fault is not reset and fails each further unit
                    // transfer until SetFault changes it.
                    case StreamFaultKind::Error: return Reply::Error(fault.status);
                    case StreamFaultKind::Unplug:
                        fault_.reset();
                        // Stays set, so no more data leaves the queue after the unplug.
                        unplugged_ = true;
                        unplug = model_;
                        break;
                }
            }
        }
        if (unplug == nullptr && !unplugged_) {
            if (front.zero_length_due) {
                items_.pop_front();
                return Reply::Ack(0);
            }
            const std::size_t n = std::min(front.data.size() - front.offset, buffer.size());
            if (n > 0) std::memcpy(buffer.data(), front.data.data() + front.offset, n);
            front.offset += n;
            if (front.unit) {
                // queued_ falls as the host reads, and that is what frees room for later shutters.
                sent_ += n;
                queued_ -= n;
            }
            if (front.offset >= front.data.size() && !front.open) {
                // The host sees the end of a unit by a short transfer. With 512-byte buffers, 1000
                // bytes end with a transfer of 488, but 1024 bytes fill two and need a zero-length
                // third if the unit asks for one.
                if (front.unit && front.zero_length_end && n == buffer.size())
                    front.zero_length_due = true;
                else
                    items_.pop_front();
            }
            return Reply::Ack(n);
        }
    }
    // Outside the lock: the emulator takes its own locks. The transfer stays pending until the
    // unplug ends it.
    if (unplug != nullptr)
        if (std::shared_ptr<Device> device = unplug->PluggedDevice()) device->RequestUnplug();
    return Reply::Nak();
}

}  // namespace velk::emu::firmware::chips
