#pragma once

// Data behind the streaming endpoints of an emulated device: sources that fill IN transfers and
// sinks that take OUT transfers. A model (or a test) attaches them per endpoint with
// Model::SetInSource / Model::SetOutSink.
//
// Fill and Consume are called on the emulator's threads, one call at a time per device, and must
// never block. A source with nothing to give returns Reply::Nak(): the transfer stays pending; when
// data arrives later (from any thread) the source calls Wake() and the emulator asks again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "velk/emu/reply.hpp"

namespace velk::emu {

// Connection of a source or sink to the endpoint it is attached to.
class Wakeable {
public:
    Wakeable() = default;
    Wakeable(const Wakeable&) = delete;
    Wakeable& operator=(const Wakeable&) = delete;
    virtual ~Wakeable() = default;

    // Asks the emulator to retry the pending transfers of the endpoint. Thread-safe; does nothing
    // while the object is not attached to a plugged device.
    void Wake() const;

    // Set by the model when attached (an empty function detaches).
    void BindWaker(std::function<void()> waker);

private:
    mutable std::mutex waker_mutex_;
    std::function<void()> waker_;
};

class InSource : public Wakeable {
public:
    // Fills the start of `buffer` (one transfer) and answers Ack(bytes), Nak(), Stall() or
    // Error(status). Ack with fewer bytes than the buffer holds is a short packet.
    virtual Reply Fill(std::span<std::uint8_t> buffer) = 0;
};

class OutSink : public Wakeable {
public:
    // Takes the data of one OUT transfer: Ack(bytes taken), Nak() (busy: the transfer stays
    // pending until Wake), Stall() or Error(status).
    virtual Reply Consume(std::span<const std::uint8_t> data) = 0;
};

// Chunks pushed by a test, each completing one transfer (a chunk shorter than the transfer is a
// short packet). A chunk larger than the transfer fills it and its rest goes to the next transfer,
// as a stream of full packets would. A pushed status ends one transfer with that reply instead.
class QueueSource : public InSource {
public:
    void Push(std::vector<std::uint8_t> chunk);
    void PushReply(Reply reply);  // e.g. Reply::Stall(), Reply::Error(-EOVERFLOW)
    std::size_t Pending() const;  // chunks and replies not yet delivered
    std::uint64_t BytesDelivered() const;

    Reply Fill(std::span<std::uint8_t> buffer) override;

private:
    struct Item {
        std::vector<std::uint8_t> data;
        std::size_t offset = 0;
        bool is_reply = false;
        Reply reply;
    };
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::uint64_t delivered_ = 0;
};

// An endless (or limited) stream of known bytes: the byte at stream offset i is byte (i % 4) of
// the little-endian 32-bit word i / 4. Every transfer is filled completely (at most
// max_per_transfer bytes, 0 = no limit) until `total` bytes are out; then it answers Nak.
class PatternSource : public InSource {
public:
    static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

    explicit PatternSource(std::uint64_t total = kUnlimited, std::size_t max_per_transfer = 0);

    std::uint64_t BytesDelivered() const;
    // Allows `more` further bytes (after the limit was reached) and wakes the endpoint.
    void Extend(std::uint64_t more);

    Reply Fill(std::span<std::uint8_t> buffer) override;

    // The pattern bytes from stream offset `offset` on.
    static void Generate(std::span<std::uint8_t> out, std::uint64_t offset);
    // True when `data` is the pattern from stream offset `offset` on.
    static bool Verify(std::span<const std::uint8_t> data, std::uint64_t offset);

private:
    mutable std::mutex mutex_;
    std::uint64_t total_;
    std::size_t max_per_transfer_;
    std::uint64_t offset_ = 0;
};

// Keeps every byte received (up to `capacity`; beyond it the sink answers Nak).
class RecordingSink : public OutSink {
public:
    explicit RecordingSink(std::size_t capacity = std::numeric_limits<std::size_t>::max());

    std::vector<std::uint8_t> Data() const;

    Reply Consume(std::span<const std::uint8_t> data) override;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::vector<std::vector<std::uint8_t>> transfers_;
};

// Wraps a callable as a source or sink.
class FunctionSource : public InSource {
public:
    explicit FunctionSource(std::function<Reply(std::span<std::uint8_t>)> fn) : fn_(std::move(fn)) {}
    Reply Fill(std::span<std::uint8_t> buffer) override { return fn_(buffer); }

private:
    std::function<Reply(std::span<std::uint8_t>)> fn_;
};

class FunctionSink : public OutSink {
public:
    explicit FunctionSink(std::function<Reply(std::span<const std::uint8_t>)> fn) : fn_(std::move(fn)) {}
    Reply Consume(std::span<const std::uint8_t> data) override { return fn_(data); }

private:
    std::function<Reply(std::span<const std::uint8_t>)> fn_;
};

}  // namespace velk::emu
