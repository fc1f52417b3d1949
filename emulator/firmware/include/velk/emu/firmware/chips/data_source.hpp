#pragma once

// What a chip board sends on bulk IN 0x81: replies queued by the chip's commands (the pixel
// configuration read-back) and the units of the data stream (a shutter of a data-driven stream, a
// frame of a frame-based one), in the order they were queued.
//
// A read-back chunk completes one transfer (a chunk larger than the transfer goes on in the next
// ones). A stream unit fills every transfer completely, packets straddling transfers, and ends with
// a short transfer; a unit that ends exactly at a transfer's end is closed by a zero-length
// transfer, as the device ends it with a zero-length packet. A unit may also grow while its
// shutter is open (OpenUnit, AppendUnit, CloseUnit): until it is closed only full transfers go out,
// so its end is still the one short transfer.
//
// Stream faults: withheld data stays on the device (transfers stay pending) until released. A
// fault hits the first transfer that would carry stream bytes once `after_bytes` stream bytes have
// gone out; the data not yet sent stays queued. A stall halts the endpoint once (the data follows
// when the host has cleared the halt); an error fails every such transfer until the fault is
// cleared; an unplug removes the board, and the source sends no stream data after it.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "velk/emu/model.hpp"
#include "velk/emu/stream.hpp"

namespace velk::emu::firmware::chips {

enum class StreamFaultKind : std::uint8_t {
    Stall,   // the endpoint halts
    Error,   // the transfer fails with the given URB status
    Unplug,  // the board leaves the bus
};

struct StreamFault {
    StreamFaultKind kind = StreamFaultKind::Stall;
    std::uint64_t after_bytes = 0;  // stream bytes that go out before the fault
    int status = -EPROTO;           // StreamFaultKind::Error
};

class ChipDataSource : public InSource {
public:
    // The model whose device an unplug fault removes (it calls Fill, so it outlives each call).
    void SetModel(Model* model);

    // A chunk of a command's reply (read-back), or a status ending one transfer.
    void Push(std::vector<std::uint8_t> chunk);
    void PushReply(Reply reply);
    // One unit of the data stream. `zero_length_end`: a unit that ends exactly at a transfer's
    // end is closed by a zero-length transfer; without it, the unit ends with the transfer that
    // carries its last byte (a Timepix2 plane, which the host reads into a transfer of its size).
    // `wake` false leaves the Wake to the caller (one that holds a lock the emulator's thread may
    // wait for must wake after releasing it).
    void PushUnit(std::vector<std::uint8_t> unit, bool zero_length_end = true, bool wake = true);
    // A unit that grows: opened (at most one at a time, after the items queued so far), appended
    // to, and closed; `zero_length_end` and `wake` as for PushUnit. Appending or closing with no
    // open unit does nothing.
    void OpenUnit(bool zero_length_end = true);
    void AppendUnit(std::span<const std::uint8_t> bytes, bool wake = true);
    void CloseUnit(bool wake = true);

    // Bytes the device holds for the host (0: no limit). What the host has not read yet stays in
    // it; the stream does not wait for a slow host, so a unit finds less room (Room).
    void SetCapacity(std::uint64_t bytes);
    std::uint64_t Room() const;

    void Withhold(bool hold);
    void SetFault(std::optional<StreamFault> fault);

    // Stream bytes sent so far and stream bytes still on the device.
    std::uint64_t StreamBytesSent() const;
    std::uint64_t StreamBytesQueued() const;

    Reply Fill(std::span<std::uint8_t> buffer) override;

private:
    struct Item {
        std::vector<std::uint8_t> data;
        std::size_t offset = 0;
        bool unit = false;
        bool zero_length_end = true;
        bool zero_length_due = false;  // the unit filled its last transfer exactly
        bool is_reply = false;
        bool open = false;  // a unit that still grows
        Reply reply;
    };
    Item* OpenItem();

    mutable std::mutex mutex_;
    Model* model_ = nullptr;
    std::deque<Item> items_;
    bool withheld_ = false;
    bool unplugged_ = false;
    std::optional<StreamFault> fault_;
    std::uint64_t sent_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t capacity_ = 0;
};

}  // namespace velk::emu::firmware::chips
