/*
 * Supplies and collects endpoint data: queued chunks or fixed replies, a generated byte pattern,
 * and a recorder of what the host sent. Fill and Consume answer Ack with the byte count, or Nak
 * when there is no data or no room. Methods that add data release their own lock before they call
 * Wake, so a waker may lead straight back into Fill.
 */
#include "velk/emu/stream.hpp"

#include <algorithm>
#include <cstring>

namespace velk::emu {

// Calls a copy of the waker outside waker_mutex_, so the callback may bind another one. A copy
// taken just before BindWaker({}) can still run after it.
void Wakeable::Wake() const {
    std::function<void()> waker;
    {
        std::lock_guard lock(waker_mutex_);
        waker = waker_;
    }
    if (waker) waker();
}

void Wakeable::BindWaker(std::function<void()> waker) {
    std::lock_guard lock(waker_mutex_);
    waker_ = std::move(waker);
}

// --- QueueSource ---

void QueueSource::Push(std::vector<std::uint8_t> chunk) {
    {
        std::lock_guard lock(mutex_);
        Item item;
        item.data = std::move(chunk);
        items_.push_back(std::move(item));
    }
    Wake();
}

void QueueSource::PushReply(Reply reply) {
    {
        std::lock_guard lock(mutex_);
        Item item;
        item.is_reply = true;
        item.reply = reply;
        items_.push_back(std::move(item));
    }
    Wake();
}

std::size_t QueueSource::Pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::uint64_t QueueSource::BytesDelivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

Reply QueueSource::Fill(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return Reply::Nak();
    Item& front = items_.front();
    if (front.is_reply) {
        Reply r = front.reply;
        items_.pop_front();
        if (r.IsAck()) r.length = 0;  // an Ack without data is a zero-length packet
        return r;
    }
    // A chunk larger than the buffer is spread over several transfers: 100 bytes read with 64-byte
    // buffers give 64, then 36. Two chunks do not share a transfer, and an empty chunk gives an
    // Ack of length 0.
    const std::size_t left = front.data.size() - front.offset;
    const std::size_t n = std::min(left, buffer.size());
    if (n > 0) std::memcpy(buffer.data(), front.data.data() + front.offset, n);
    front.offset += n;
    delivered_ += n;
    if (front.offset >= front.data.size()) items_.pop_front();
    return Reply::Ack(n);
}

// --- PatternSource ---

PatternSource::PatternSource(std::uint64_t total, std::size_t max_per_transfer)
    : total_(total), max_per_transfer_(max_per_transfer) {}

std::uint64_t PatternSource::BytesDelivered() const {
    std::lock_guard lock(mutex_);
    return offset_;
}

void PatternSource::Extend(std::uint64_t more) {
    {
        std::lock_guard lock(mutex_);
        // The test subtracts instead of adding, so a total past kUnlimited is held there before
        // the sum can wrap.
        total_ = (total_ > kUnlimited - more) ? kUnlimited : total_ + more;
    }
    Wake();
}

Reply PatternSource::Fill(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (offset_ >= total_) return Reply::Nak();
    std::uint64_t n = buffer.size();
    if (max_per_transfer_ != 0) n = std::min<std::uint64_t>(n, max_per_transfer_);
    n = std::min<std::uint64_t>(n, total_ - offset_);
    Generate(buffer.first(static_cast<std::size_t>(n)), offset_);
    offset_ += n;
    return Reply::Ack(static_cast<std::size_t>(n));
}

// Each aligned group of 4 stream bytes holds its own index (position / 4), low byte first:
// position 1025 is byte 1 of word 256 and so 0x01. The content depends on the position alone, so
// every split into transfers gives the same stream. The 32-bit index repeats after 16 GiB.
void PatternSource::Generate(std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t i = 0;
    // Unaligned head byte by byte, then whole words.
    while (i < out.size() && (offset + i) % 4 != 0) {
        const std::uint64_t pos = offset + i;
        const auto word = static_cast<std::uint32_t>(pos / 4);
        out[i] = static_cast<std::uint8_t>(word >> (8 * (pos % 4)));
        ++i;
    }
    auto word = static_cast<std::uint32_t>((offset + i) / 4);
    for (; i + 4 <= out.size(); i += 4, ++word) {
        out[i] = static_cast<std::uint8_t>(word);
        out[i + 1] = static_cast<std::uint8_t>(word >> 8);
        out[i + 2] = static_cast<std::uint8_t>(word >> 16);
        out[i + 3] = static_cast<std::uint8_t>(word >> 24);
    }
    // word is already the index of the next group; its low bytes fill the up to 3 bytes left.
    for (std::size_t k = 0; i < out.size(); ++i, ++k)
        out[i] = static_cast<std::uint8_t>(word >> (8 * k));
}

bool PatternSource::Verify(std::span<const std::uint8_t> data, std::uint64_t offset) {
    // Compares in pieces of at most 64 KiB, so a large transfer needs no equally large copy. Empty
    // data matches.
    std::vector<std::uint8_t> expected(std::min<std::size_t>(data.size(), 1 << 16));
    for (std::size_t done = 0; done < data.size(); done += expected.size()) {
        const std::size_t n = std::min(expected.size(), data.size() - done);
        Generate(std::span(expected).first(n), offset + done);
        if (std::memcmp(expected.data(), data.data() + done, n) != 0) return false;
    }
    return true;
}

// --- RecordingSink ---

RecordingSink::RecordingSink(std::size_t capacity) : capacity_(capacity) {}

std::vector<std::uint8_t> RecordingSink::Data() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> all;
    all.reserve(size_);
    for (const auto& t : transfers_)
        all.insert(all.end(), t.begin(), t.end());
    return all;
}

Reply RecordingSink::Consume(std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // A transfer is taken whole or not at all. Each accepted one passed this test, so size_ stays
    // within capacity_ and the subtraction does not wrap.
    if (data.size() > capacity_ - size_) return Reply::Nak();
    transfers_.emplace_back(data.begin(), data.end());
    size_ += data.size();
    return Reply::Ack(data.size());
}

}  // namespace velk::emu
