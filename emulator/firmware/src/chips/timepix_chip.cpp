/*
 * Emulates the Timepix2 and Timepix3 chips behind a board's named items: host commands set DACs,
 * load and read the pixel matrix and trigger shutters. A trigger generates the whole stream at
 * once, records it in units_ as the truth and queues a ShutterRun; Progress then hands the bytes
 * to the data source as emulated time passes, driven by AdvanceTime or by a runner thread. Locks
 * are taken in the order shutter_mutex_, run_mutex_, mutex_, since on_cut takes mutex_ under
 * run_mutex_. The source is woken only after they are released.
 */
#include "velk/emu/firmware/chips/timepix_chip.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <pthread.h>

#include "velk/emu/firmware/chips/chip_mount.hpp"

namespace velk::emu::firmware::chips {

namespace {

// Seeds the draws of a hit map apart from the generator's own draws of the same unit.
constexpr std::uint64_t kHitMapSalt = 0x6869746D61702D31ull;

Answer BadSize() { return Answer::Refuse(DeviceError::Firmware(status::kBadSize)); }
Answer BadParameter() { return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter)); }

// Timepix3 field order of bits 1-4 (its own inverse) and the device-order index of a user pixel.
std::uint8_t SwapField(std::uint8_t a) {
    // Mirrors bits 1 to 4 and keeps bits 0 and 5 to 7: 0x06 becomes 0x18, and 0x18 becomes 0x06
    // again. Loading and reading back can therefore share this function.
    std::uint8_t field = 0;
    for (int i = 0; i < 4; ++i)
        if (a & (0x02 << i)) field |= static_cast<std::uint8_t>(0x10 >> i);
    return static_cast<std::uint8_t>((a & 0xE1) | field);
}
std::uint16_t DeviceIndex(std::uint16_t u) {
    // Also its own inverse, so it maps both ways. User pixel 0x0102 is row 1, column 2 and gets
    // (255 - 2) * 256 + (255 - 1) = 0xFDFE; the same step on 0xFDFE gives 0x0102.
    const unsigned row = u >> 8, column = u & 0xFF;
    return static_cast<std::uint16_t>((255 - column) * 256 + (255 - row));
}

// A board may list some chip items itself: the chip's handler then serves the board's command,
// and a state the board already has stays the board's.
void AddCommand(NamedItems& items, const std::string& name, NamedItems::CommandHandler handler = {}) {
    // Without a handler of its own the chip leaves the board's command as it was.
    if (items.CommandId(name)) {
        if (handler) items.SetCommandHandler(name, std::move(handler));
        return;
    }
    items.AddCommand(name, std::move(handler));
}

// A command that takes no data: refused when read or given bytes, else it runs the action.
void AddAction(NamedItems& items, const std::string& name, std::function<void()> action) {
    AddCommand(items, name, [action = std::move(action)](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn()) return BadParameter();
        if (!data.empty()) return BadSize();
        action();
        return Answer::Done();
    });
}

void AddState(NamedItems& items, const std::string& name, int value, Limits<int> limits, bool writable = true,
              NamedItems::StateSetter setter = {}, NamedItems::StateGetter getter = {}) {
    // The chip's value, limits, setter and getter are all dropped when the board already lists the
    // state.
    if (items.StateId(name)) return;
    items.AddState(name, value, limits, writable, std::move(setter), std::move(getter));
}

}  // namespace

// Linear from 0 V to 1.2 V at the top code: 128 of 255 gives about 0.602 V. A range without a
// positive maximum yields 0 and avoids the division.
float DacOutVolts(int value, int max) {
    if (max <= 0) return 0.0f;
    return 1.2f * static_cast<float>(value) / static_cast<float>(max);
}

// default_pixel fills the matrix until the first load. kept_bits is the mask for the bits that a
// pixel stores: 0x7F drops bit 7 on the Timepix2, 0x3F drops bits 6 and 7 on the Timepix3.
TimepixChip::TimepixChip(std::vector<DacSpec> dacs, std::uint8_t default_pixel, std::uint8_t kept_bits)
    : dacs_(std::move(dacs)), matrix_(kPixels, default_pixel), kept_bits_(kept_bits) {}

std::optional<int> TimepixChip::Dac(const std::string& state) const {
    // The pointer is copied and the lock released before State is asked, because getters such as
    // the one of TPX_CHIP_ID take mutex_ themselves. Before Attach there are no items and the
    // result is empty.
    NamedItems* items;
    {
        std::lock_guard lock(mutex_);
        items = items_;
    }
    if (!items) return std::nullopt;
    if (auto info = items->State(state)) return info->value;
    return std::nullopt;
}

int TimepixChip::SelectedDac() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

void TimepixChip::SelectDac(int id) {
    std::lock_guard lock(mutex_);
    selected_ = id;
}

float TimepixChip::DacOut() const {
    const int id = SelectedDac();
    // Ids count from 1, so id 1 is dacs_[0], and 0 means that nothing is selected.
    if (id < 1 || static_cast<std::size_t>(id) > dacs_.size()) return 0.0f;
    const DacSpec& spec = dacs_[static_cast<std::size_t>(id - 1)];
    if (!spec.measurable) return 0.0f;
    return DacOutVolts(Dac(spec.state).value_or(0), spec.limits.max);
}

void TimepixChip::SetChipId(std::uint32_t efuses) {
    std::lock_guard lock(mutex_);
    chip_id_ = efuses;
}

void TimepixChip::SetChipInfo(ChipInfoRecord record) {
    std::lock_guard lock(mutex_);
    info_ = record;
}

std::optional<std::uint8_t> TimepixChip::OpModeByte() const {
    std::lock_guard lock(mutex_);
    return opmode_;
}

std::uint64_t TimepixChip::Resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

std::vector<std::uint8_t> TimepixChip::Matrix() const {
    std::lock_guard lock(mutex_);
    return matrix_;
}

std::uint64_t TimepixChip::MatrixLoads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

void TimepixChip::CorruptPixels(std::vector<std::uint32_t> pixels, std::uint8_t flip) {
    std::lock_guard lock(mutex_);
    // Each call replaces the earlier set. Flips are limited to the bits the chip stores, and
    // pixels outside the matrix are ignored.
    corrupt_.clear();
    for (std::uint32_t p : pixels)
        if (p < kPixels) corrupt_[p] = static_cast<std::uint8_t>(flip & kept_bits_);
}

void TimepixChip::SetReadBackFault(ReadBackFault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

void TimepixChip::WithholdStream(bool hold) { in_source_->Withhold(hold); }

void TimepixChip::SetStreamFault(std::optional<StreamFault> fault) { in_source_->SetFault(fault); }

std::uint64_t TimepixChip::StreamBytesSent() const { return in_source_->StreamBytesSent(); }

// --- Emulated time of the shutters ---

void TimepixChip::SetTimeScale(double scale) {
    // Written as a negation so that NaN ends up as 0 along with the negative values. At 0, time
    // stands still except for AdvanceTime.
    if (!(scale >= 0)) scale = 0;
    {
        std::lock_guard lock(run_mutex_);
        // Now() has to be read under the old scale before origin_ and scale_ change. It becomes
        // the new starting point, so emulated time goes on from the same tick at the new speed.
        const std::uint64_t now = Now();
        held_ = now;
        origin_ = Clock::now();
        origin_ticks_ = now;
        scale_ = scale;
        // The thread is started once, when time first runs by itself; a chip stepped by
        // AdvanceTime does without it.
        if (scale_ > 0 && !ending_ && !runner_.joinable()) runner_ = std::thread([this] { RunTime(); });
    }
    run_cv_.notify_all();
}

void TimepixChip::AdvanceTime(std::uint64_t ticks) {
    bool sent = false;
    {
        std::lock_guard lock(run_mutex_);
        // With a positive scale the real clock sets the time, and added ticks have no effect.
        if (scale_ > 0) return;
        held_ += ticks;
        sent = Progress();
    }
    run_cv_.notify_all();
    if (sent) in_source_->Wake();
}

bool TimepixChip::ShutterOpen() const {
    std::lock_guard lock(run_mutex_);
    return !runs_.empty() && runs_.front().opened;
}

bool TimepixChip::AwaitShutters(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(run_mutex_);
    // True at once when nothing is queued, false on a timeout. At scale 0 another thread has to
    // call AdvanceTime for the queue to empty.
    return run_cv_.wait_for(lock, timeout, [this] { return runs_.empty(); });
}

// Runs with run_mutex_ held. At a scale of 2, half a real second since origin_ adds one emulated
// second of ticks to origin_ticks_.
std::uint64_t TimepixChip::Now() const {
    if (scale_ <= 0) return held_;
    const double real = std::chrono::duration<double>(Clock::now() - origin_).count();
    return origin_ticks_ + static_cast<std::uint64_t>(real * kShutterTicksPerSecond * scale_);
}

void TimepixChip::StartShutter(ShutterRun run) {
    {
        std::lock_guard lock(run_mutex_);
        // No shutter is accepted once the chip is shutting down, as no thread would be left to
        // finish it.
        if (ending_) return;
        // A shutter cannot open before it was asked for, even if the chip had long been free. The
        // Progress call below opens it right away when nothing is ahead of it.
        run.queued_at = Now();
        runs_.push_back(std::move(run));
        (void)Progress();
        if (scale_ > 0 && !ending_ && !runner_.joinable()) runner_ = std::thread([this] { RunTime(); });
    }
    run_cv_.notify_all();
}

void TimepixChip::StopShutters() {
    bool sent = false;
    {
        std::lock_guard lock(run_mutex_);
        // First sends what was due before the stop and closes the shutters that had already run
        // out, so that the front is the one really open now.
        sent = Progress();
        const std::uint64_t now = Now();
        auto it = runs_.begin();
        if (it != runs_.end() && it->opened) {
            // With its ticks cut down to the time elapsed, the open shutter counts as finished in
            // the second Progress call, which closes it the normal way.
            it->stopped = true;
            it->ticks = now - it->begin;
            ++it;
        }
        // Queued shutters have not opened, so none of their bytes went out: on_cut empties their
        // recorded bytes before the runs are dropped.
        for (auto queued = it; queued != runs_.end(); ++queued)
            if (queued->on_cut) queued->on_cut(0, true);
        runs_.erase(it, runs_.end());
        // Progress stands on the left so that it runs even when sent is already true.
        sent = Progress() || sent;
    }
    run_cv_.notify_all();
    if (sent) in_source_->Wake();
}

// Derived destructors call this. ending_ stays set, so StartShutter refuses new runs and no second
// thread can be started.
void TimepixChip::EndShutterTime() {
    {
        std::lock_guard lock(run_mutex_);
        ending_ = true;
    }
    run_cv_.notify_all();
    // Joined without the lock, because the thread needs it to notice ending_ and leave its loop.
    if (runner_.joinable()) runner_.join();
}

// Sends the stream of `run` up to byte `end`, as far as the device's buffer has room; true when
// bytes went out.
bool TimepixChip::SendStream(ShutterRun& run, std::size_t end) {
    // After a cut nothing more of this stream goes out, even if the host makes room, so what is
    // kept is one unbroken beginning.
    if (run.cut || end <= run.sent) return false;
    std::size_t n = end - run.sent;
    // The room is rounded down to whole packets, so that a cut does not split one: with 6-byte
    // packets, 20 free bytes take 18. A packet size of 0 switches the limit off.
    if (run.packet != 0) {
        std::uint64_t room = in_source_->Room();
        room -= room % run.packet;
        if (n > room) {
            n = static_cast<std::size_t>(room);
            run.cut = true;
        }
    }
    // Does not wake the source, since run_mutex_ is held here; the callers do so from the returned
    // flag.
    if (n > 0) in_source_->AppendUnit(std::span(run.stream).subspan(run.sent, n), false);
    run.sent += n;
    // Runs once per shutter at most, because a cut run returns at the top from then on.
    if (run.cut && run.on_cut) run.on_cut(run.sent, false);
    return n > 0;
}

bool TimepixChip::Progress() {
    bool sent = false;
    const std::uint64_t now = Now();
    while (!runs_.empty()) {
        ShutterRun& run = runs_.front();
        if (!run.opened) {
            // If a shutter ends at tick 100 with 10 dead ticks, one queued at 50 opens at 110 and
            // one queued at 200 opens at 200.
            const std::uint64_t begin = std::max(free_at_, run.queued_at);
            if (now < begin) break;
            run.opened = true;
            // The planned tick, not the current one: a late call or a large AdvanceTime does not
            // shift the opening.
            run.begin = begin;
            if (run.streams) in_source_->OpenUnit(run.zero_length_end);
        }
        // Capped at the shutter's length, since now may lie well past its end when time moves in
        // large steps.
        const std::uint64_t elapsed = std::min(now - run.begin, run.ticks);
        if (run.streams) {
            std::size_t end = run.sent;
            // Each entry pairs a tick with the stream position reached by then. next remembers the
            // first entry not yet due, so each one is looked at once and the bytes go out in one
            // piece.
            for (; run.next < run.release.size() && run.release[run.next].first <= elapsed; ++run.next)
                end = std::max(end, run.release[run.next].second);
            sent = SendStream(run, end) || sent;
        }
        // An open shutter blocks the ones behind it. Otherwise the loop goes on after closing, so
        // one long step can run several shutters.
        if (now - run.begin < run.ticks) break;
        // The shutter closes.
        if (run.streams) {
            if (run.stopped) {
                // Tells the owner how much went out before the stop. A stream already cut for lack
                // of room was reported then.
                if (run.on_cut && !run.cut) run.on_cut(run.sent, true);
            } else {
                // What has no release entry by the end still goes out, padding included.
                SendStream(run, run.stream.size());
            }
            in_source_->CloseUnit(false);
        }
        for (std::size_t i = 0; i < run.at_close.size(); ++i) {
            std::vector<std::uint8_t>& unit = run.at_close[i];
            // Room is asked for again before each unit, as the units pushed before it already fill
            // the buffer. Without a packet size, as for the Timepix2, the units are pushed whole.
            if (run.packet != 0) {
                std::uint64_t room = in_source_->Room();
                room -= room % run.packet;
                if (unit.size() > room) {
                    unit.resize(static_cast<std::size_t>(room));
                    if (run.on_cut && i == 0) run.on_cut(unit.size(), false);
                }
            }
            in_source_->PushUnit(std::move(unit), run.zero_length_end, false);
        }
        // True even when no byte was pushed, because closing a unit can complete a transfer that
        // is waiting.
        sent = true;
        free_at_ = run.begin + run.ticks + run.dead_ticks;
        runs_.pop_front();
    }
    // Wakes AwaitShutters, whose condition is the empty queue.
    if (runs_.empty()) run_cv_.notify_all();
    return sent;
}

void TimepixChip::RunTime() {
    pthread_setname_np(pthread_self(), "EmuShutter");
    std::unique_lock lock(run_mutex_);
    while (!ending_) {
        if (runs_.empty() || scale_ <= 0) {
            // No condition is needed, as the loop tests everything again after waking.
            // StartShutter, SetTimeScale and EndShutterTime notify.
            run_cv_.wait(lock);
            continue;
        }
        const bool sent = Progress();
        if (sent) {
            // The source is woken without the lock, since the emulator's thread may be waiting for
            // it while holding its own locks.
            lock.unlock();
            in_source_->Wake();
            lock.lock();
        }
        // The lock may have been released above, so the queue and ending_ can have changed in the
        // meantime; front() needs a queue that is not empty.
        if (ending_ || runs_.empty()) continue;
        // Until the front shutter opens or closes, and at least every millisecond while it is
        // open, so that its stream goes out as its time comes.
        const ShutterRun& front = runs_.front();
        const std::uint64_t now = Now();
        const std::uint64_t due = front.opened ? front.begin + front.ticks : std::max(free_at_, front.queued_at);
        // A due time that has passed gives a wait of 0 rather than a wrapped unsigned difference.
        // scale_ is above 0 here, as tested at the top of the loop.
        const double seconds = static_cast<double>(due > now ? due - now : 0) / (kShutterTicksPerSecond * scale_);
        const auto wait = std::min(std::chrono::duration<double>(seconds), std::chrono::duration<double>(1e-3));
        run_cv_.wait_for(lock, wait);
    }
}

void TimepixChip::LoadDefaultDacs() {
    // Before Attach there is nothing to set, and the states then start with their defaults anyway.
    if (!items_) return;
    for (const DacSpec& dac : dacs_)
        items_->SetStateValue(dac.state, dac.default_value);
}

void TimepixChip::StoreMatrix(std::vector<std::uint8_t> user) {
    // Masked on the way in, so the stored matrix and each read-back hold only bits the chip has.
    for (auto& b : user)
        b &= kept_bits_;
    std::lock_guard lock(mutex_);
    matrix_ = std::move(user);
    ++loads_;
}

std::vector<std::uint8_t> TimepixChip::ReadBackMatrix() const {
    std::lock_guard lock(mutex_);
    // The flips go into a copy; the stored matrix keeps what the host loaded.
    std::vector<std::uint8_t> out = matrix_;
    for (const auto& [pixel, flip] : corrupt_)
        out[pixel] ^= flip;
    return out;
}

void TimepixChip::SendReadBack(std::vector<std::uint8_t> data) {
    ReadBackFault fault;
    {
        std::lock_guard lock(mutex_);
        fault = fault_;
    }
    // Read-backs use Push rather than PushUnit, so withholding or breaking the stream does not
    // touch them. Silent sends nothing although the command itself succeeds, and Short sends the
    // first half.
    switch (fault) {
        case ReadBackFault::None: in_source_->Push(std::move(data)); break;
        case ReadBackFault::Silent: break;
        case ReadBackFault::Short:
            data.resize(data.size() / 2);
            in_source_->Push(std::move(data));
            break;
        case ReadBackFault::Stall: in_source_->PushReply(Reply::Stall()); break;
    }
}

void TimepixChip::AttachCommon(NamedItems& items, Model& model) {
    {
        std::lock_guard lock(mutex_);
        items_ = &items;
    }
    for (const DacSpec& dac : dacs_)
        AddState(items, dac.state, dac.default_value, dac.limits);
    // The voltage travels as the bit pattern of a float in an integer state: 1.0 V reads as
    // 0x3F800000. It therefore needs the full integer range as its limits.
    AddState(items, "TPX_DAC_OUT", 0, {INT_MIN, INT_MAX}, false, {}, [this] { return std::bit_cast<int>(DacOut()); });
    AddState(items, "TPX_CHIP_ID", 0, {INT_MIN, INT_MAX}, false, {}, [this] {
        std::lock_guard lock(mutex_);
        return static_cast<int>(chip_id_);
    });
    // Ticks as a 32-bit pattern: 0 for the start/stop triggers, up to 0xFFFFFFFF (read as -1).
    AddState(items, "TPX_SHUT_DUR", 40000, {INT_MIN, INT_MAX});
    AddCommand(items, "TPX_CHIP_INFO", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (!setup.IsIn()) return BadParameter();
        // Two-byte fields are sent with the high byte first: a thickness of 300 gives 01 2C. Bytes
        // 4 and 7 are not filled in and stay 0.
        std::uint8_t record[8] = {};
        {
            std::lock_guard lock(mutex_);
            record[0] = info_.chip_type;
            record[1] = info_.material;
            record[2] = static_cast<std::uint8_t>(info_.thickness >> 8);
            record[3] = static_cast<std::uint8_t>(info_.thickness);
            const auto bias = static_cast<std::uint16_t>(info_.rec_bias);
            record[5] = static_cast<std::uint8_t>(bias >> 8);
            record[6] = static_cast<std::uint8_t>(bias);
        }
        const std::size_t n = wire::Served(data, sizeof record);
        std::memcpy(data.data(), record, n);
        return Answer::Done(n);
    });
    // Counts the reset and clears the DAC selection; the matrix, the DAC values and the operating
    // mode stay as they were.
    AddCommand(items, "TPX_INIT", [this](const Setup&, std::span<std::uint8_t>) {
        std::lock_guard lock(mutex_);
        ++resets_;
        selected_ = 0;
        return Answer::Done();
    });
    AddCommand(items, "TPX_DEFAULT_DAC", [this](const Setup&, std::span<std::uint8_t>) {
        LoadDefaultDacs();
        return Answer::Done();
    });
    AddCommand(items, "TPX_OPMODE", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn()) return BadParameter();
        if (data.size() != 1) return BadSize();
        std::lock_guard lock(mutex_);
        // Any value is accepted and stored here. QueueShutter decides what it means and sends
        // nothing for values above 2.
        opmode_ = data[0];
        return Answer::Done(1);
    });
    // The source needs the model to find the plugged device when an unplug fault comes due.
    in_source_->SetModel(&model);
    model.SetInSource(kDataInEndpoint, in_source_);
}

// --- Timepix2 ---

Timepix2Chip::Timepix2Chip() : TimepixChip(DefaultDacs(), 0x40, 0x7F) {}

Timepix2Chip::~Timepix2Chip() { EndShutterTime(); }

// The order is part of the interface: TPX_DAC_SELECT takes the position counted from 1, so 7
// selects DAC_TH_COARSE. A new entry belongs at the end.
std::vector<DacSpec> Timepix2Chip::DefaultDacs() {
    return {
        {"DAC_BIAS_PREAMP_ON", 128, {0, 255}}, {"DAC_BIAS_PREAMP_OFF", 8, {0, 255}},
        {"DAC_BIAS_LS_ON", 100, {0, 255}},     {"DAC_BIAS_LS_OFF", 8, {0, 255}},
        {"DAC_CASC_PREAMP", 67, {0, 255}},     {"DAC_FBK", 128, {0, 255}},
        {"DAC_TH_COARSE", 7, {0, 15}},         {"DAC_TH_FINE", 400, {0, 1023}},
        {"DAC_BIAS_IKRUM", 10, {0, 255}},      {"DAC_BIAS_DISC_PMOS", 128, {0, 255}},
        {"DAC_BIAS_DISC_NMOS", 128, {0, 255}}, {"DAC_CASC_DISC", 110, {0, 255}},
        {"DAC_BIAS_THS", 140, {0, 255}},       {"DAC_GND", 95, {0, 255}},
        {"DAC_TP_COARSE", 128, {0, 255}},      {"DAC_TP_FINE", 512, {0, 1023}},
        {"DAC_BIAS_SLVS", 32, {0, 63}},        {"DAC_CM_SLVS", 8, {0, 15}},
        {"DAC_BIAS_RES", 20, {0, 63}, false},
    };
}

// Called by the hook that MountChip installs. Starting again throws away what was collected;
// without a start, bytes on the data endpoint are counted but not kept.
void Timepix2Chip::BeginMatrixWrite() {
    std::lock_guard lock(mutex_);
    pending_.clear();
    collecting_ = true;
}

bool Timepix2Chip::PrcBypass() const {
    std::lock_guard lock(mutex_);
    return prc_bypass_;
}

std::uint64_t Timepix2Chip::BytesReceived() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void Timepix2Chip::Attach(NamedItems& items, Model& model) {
    AttachCommon(items, model);
    AddCommand(items, "TPX_DAC_SELECT", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn()) return BadParameter();
        if (data.size() != 1) return BadSize();
        if (data[0] < 1 || data[0] > dacs_.size()) return BadParameter();
        std::lock_guard lock(mutex_);
        selected_ = data[0];
        return Answer::Done(1);
    });
    AddCommand(items, "TPX_PRC_BYPASS", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn()) return BadParameter();
        if (data.size() != 1 || data[0] > 1) return BadParameter();
        std::lock_guard lock(mutex_);
        prc_bypass_ = data[0] == 1;
        return Answer::Done(1);
    });
    AddCommand(items, "TPX_WRITE_MATRIX", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn() || data.size() != 1 || data[0] != 3) return BadParameter();
        std::vector<std::uint8_t> matrix;
        {
            std::lock_guard lock(mutex_);
            // Exactly one byte per pixel is required. On a refusal the collected bytes stay, and a
            // new begin request clears them.
            if (pending_.size() != kPixels) return BadSize();
            matrix.swap(pending_);
            collecting_ = false;
        }
        // Stored after the lock above is released, as StoreMatrix takes mutex_ itself.
        StoreMatrix(std::move(matrix));
        return Answer::Done(1);
    });
    AddCommand(items, "TPX_READ_MATRIX", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn() || data.size() != 1 || (data[0] != 1 && data[0] != 2)) return BadParameter();
        // With a stored pixel of 0x55, CONF gives 9 (bits 0 and 1 as 01, bit 6 moved to bit 3) and
        // TRIM gives 5 (bits 2 to 5).
        const bool conf = data[0] == 1;
        const std::vector<std::uint8_t> user = ReadBackMatrix();
        // CONF: configuration bits 0, 1 and 3 (bit 2 reads 0); TRIM: the 4-bit trim.
        auto nibble = [conf](std::uint8_t u) {
            return conf ? static_cast<std::uint8_t>((u & 0x03) | ((u >> 3) & 0x08))
                        : static_cast<std::uint8_t>((u >> 2) & 0x0F);
        };
        // Two pixels share a byte, the even one in the low nibble: values 9 and 5 make 0x59.
        std::vector<std::uint8_t> plane(kTpx2PlaneSize);
        for (std::size_t k = 0; k < kTpx2PlaneSize; ++k)
            plane[k] = static_cast<std::uint8_t>(nibble(user[2 * k]) | (nibble(user[2 * k + 1]) << 4));
        // The plane leaves in 4-byte words with their bytes reversed: 0, 1, 2, 3 go out as 3, 2,
        // 1, 0.
        for (std::size_t k = 0; k + 4 <= plane.size(); k += 4)
            std::reverse(plane.begin() + k, plane.begin() + k + 4);
        SendReadBack(std::move(plane));
        return Answer::Done(1);
    });
    AddCommand(items, "PIPELINE_BPP", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn()) return BadParameter();
        if (data.size() != 1) return BadSize();
        if (data[0] > 3) return BadParameter();
        std::lock_guard lock(mutex_);
        // An index into kBits in QueueFrame, so the range test above must match that table. 0 is
        // accepted, but its frames are recorded with an error and not sent.
        depth_ = data[0];
        return Answer::Done(1);
    });
    AddCommand(items, "TPX_SHUT_EXT", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn()) return BadParameter();
        if (data.size() != 1) return BadSize();
        if (data[0] > 1) return BadParameter();
        std::lock_guard lock(mutex_);
        external_ = data[0] == 1;
        return Answer::Done(1);
    });
    AddAction(items, "TPX_TRIG_SINGLE", [this] { RunFrame(false, false); });
    // Only sets the flag; the frames themselves come from RunContinuousFrames for as long as it is
    // set.
    AddAction(items, "TPX_TRIG_CONT", [this] {
        std::lock_guard lock(mutex_);
        continuous_ = true;
    });
    AddAction(items, "TPX_TRIG_ABORT", [this] {
        std::lock_guard lock(mutex_);
        continuous_ = false;
    });
    out_sink_ = std::make_shared<FunctionSink>([this](std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        received_ += bytes.size();
        if (collecting_) {
            // Bytes beyond a full matrix are capped: once it is full, room is 0 and each further
            // write adds one byte at most, which is enough to make the size wrong.
            const std::size_t room = kPixels > pending_.size() ? kPixels - pending_.size() : 0;
            // More than a matrix is kept as a wrong size (the commit refuses it).
            pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + std::min(room + 1, bytes.size()));
        }
        return Reply::Ack(bytes.size());
    });
    model.SetOutSink(kDataOutEndpoint, out_sink_);
}

void Timepix2Chip::SetStreamSettings(const Tpx2StreamSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

std::vector<Tpx2StreamUnit> Timepix2Chip::StreamUnits() const {
    std::lock_guard lock(mutex_);
    return units_;
}

std::optional<std::uint8_t> Timepix2Chip::PipelineDepth() const {
    std::lock_guard lock(mutex_);
    return depth_;
}

bool Timepix2Chip::FireExternalTrigger() {
    {
        std::lock_guard lock(mutex_);
        // The lock covers the test only, because RunFrame takes mutex_ again.
        if (!external_) return false;
    }
    RunFrame(true, false);
    return true;
}

std::size_t Timepix2Chip::RunContinuousFrames(std::size_t frames) {
    std::size_t ran = 0;
    for (; ran < frames; ++ran) {
        {
            std::lock_guard lock(mutex_);
            // Read again before each frame, so an abort from another thread takes effect between
            // two frames. The result then tells how many were run.
            if (!continuous_) break;
        }
        RunFrame(false, true);
    }
    return ran;
}

std::uint32_t Timepix2Chip::ShutterDuration() const {
    NamedItems* items;
    {
        std::lock_guard lock(mutex_);
        items = items_;
    }
    if (items == nullptr) return 0;
    const auto state = items->State("TPX_SHUT_DUR");
    // The state is a signed integer that holds 32 bits of ticks: -1 becomes 0xFFFFFFFF.
    return state ? static_cast<std::uint32_t>(state->value) : 0;
}

void Timepix2Chip::RunFrame(bool external, bool continuous) {
    QueueFrame(external, continuous);
    // Outside the shutter lock: the emulator's thread may wait for it while it holds its own.
    in_source_->Wake();
}

void Timepix2Chip::QueueFrame(bool external, bool continuous) {
    const std::uint32_t ticks = ShutterDuration();
    // Held until the run is queued, so units_, clock_ and the shutter queue keep the same order
    // when triggers come from several threads.
    std::lock_guard order(shutter_mutex_);
    Tpx2StreamUnit unit;
    Tpx2StreamSettings settings;
    std::size_t index = 0;
    std::optional<std::uint8_t> depth;
    {
        std::lock_guard lock(mutex_);
        settings = settings_;
        depth = depth_;
        // The place this unit will take in units_; it stays right because nobody else can add one
        // while shutter_mutex_ is held. It also makes each frame's seed different but repeatable.
        index = units_.size();
        unit.start_ticks = clock_;
        // The chip's time moves on even for a frame that later fails, so the start times of the
        // following units do not depend on it.
        clock_ += ticks + settings.dead_time_ticks;
    }
    unit.duration_ticks = ticks;
    unit.external = external;
    unit.continuous = continuous;
    // Indexed by the code from PIPELINE_BPP: 1, 2 and 3 mean 8, 10 and 14 bits, and 0 marks a
    // depth without frames here.
    static constexpr unsigned kBits[] = {0, 8, 10, 14};
    unit.bits = depth ? kBits[*depth] : 0;
    if (unit.bits == 0) {
        unit.error = depth ? "no frames at 4 bits per pixel" : "pipeline depth not set";
    } else {
        try {
            streamgen::tpx2::Config config;
            config.seed = settings.seed + index;
            config.bits = unit.bits;
            config.frames = 1;
            config.occupancy_permille = settings.occupancy_permille;
            unit.frame = std::move(streamgen::tpx2::Generate(config).front());
            if (settings.hit_map) {
                streamgen::Rng rng(config.seed ^ kHitMapSalt);
                for (std::size_t p = 0; p < unit.frame.pixels.size(); ++p)
                    if (!settings.hit_map->Keeps(static_cast<std::uint32_t>(p), rng)) unit.frame.pixels[p] = 0;
                // The generator packed the transfers from the full frame, so they are packed again
                // after pixels were cleared; otherwise the sent bytes and the recorded pixels
                // would differ.
                unit.frame.transfers = streamgen::tpx2::Pack(unit.bits, unit.frame.pixels);
            }
            for (const auto& plane : unit.frame.transfers) {
                std::vector<std::uint8_t> bytes(plane.size());
                std::memcpy(bytes.data(), plane.data(), plane.size());
                unit.transfers.push_back(std::move(bytes));
            }
        } catch (const std::exception& e) {
            // Drops planes that were already converted, so a failed frame is recorded with its
            // error but sends nothing.
            unit.transfers.clear();
            unit.error = e.what();
        }
    }
    ShutterRun run;
    run.ticks = ticks;
    run.dead_ticks = settings.dead_time_ticks;
    // A copy, because the unit keeps its transfers as the record of what was sent while the queue
    // uses up its own.
    run.at_close = unit.transfers;  // each plane ends with the transfer that carries its last byte
    run.zero_length_end = false;
    const bool send = !run.at_close.empty();
    {
        // Recorded before the shutter starts, so a frame that reaches the host can already be
        // found in StreamUnits.
        std::lock_guard lock(mutex_);
        units_.push_back(std::move(unit));
    }
    if (send) StartShutter(std::move(run));
}

// --- Timepix3 ---

Timepix3Chip::Timepix3Chip() : TimepixChip(DefaultDacs(), 0x10, 0x3F) {}

// Has to happen while the derived members still exist: the runner can call on_cut, which writes to
// units_, and that is gone before the base class is destroyed.
Timepix3Chip::~Timepix3Chip() { EndShutterTime(); }

// The position counted from 1 is the id for TPX_DAC_SELECT, so 6 selects DAC_THLFine_0. Changing
// the order changes what the host measures.
std::vector<DacSpec> Timepix3Chip::DefaultDacs() {
    return {
        {"DAC_PreampOn_0", 128, {0, 255}}, {"DAC_PreampOff_0", 8, {0, 255}},   {"DAC_NCas_0", 128, {0, 255}},
        {"DAC_Ikrum_0", 5, {0, 255}},      {"DAC_Fbk_0", 128, {0, 255}},       {"DAC_THLFine_0", 256, {0, 511}},
        {"DAC_THLCoarse_0", 7, {0, 15}},   {"DAC_DiscS1On_0", 128, {0, 255}},  {"DAC_DiscS1Off_0", 8, {0, 255}},
        {"DAC_DiscS2On_0", 128, {0, 255}}, {"DAC_DiscS2Off_0", 8, {0, 255}},   {"DAC_PixelDac_0", 128, {0, 255}},
        {"DAC_TpBuffIn_0", 128, {0, 255}}, {"DAC_TpBuffOut_0", 128, {0, 255}}, {"DAC_TpCoarse_0", 128, {0, 255}},
        {"DAC_TpFine_0", 256, {0, 511}},   {"DAC_CpPll_0", 128, {0, 255}},     {"DAC_PllVCntrl_0", 128, {0, 255}},
    };
}

int Timepix3Chip::Polarity() const {
    if (!items_) return 0;
    if (auto s = items_->State("TPX_CHIP_POLARITY")) return s->value;
    return 0;
}

void Timepix3Chip::Attach(NamedItems& items, Model& model) {
    AttachCommon(items, model);
    // A state here, where the Timepix2 has a command. The setter copies the value to selected_,
    // which DacOut reads; 0 is allowed and deselects.
    AddState(items, "TPX_DAC_SELECT", 0, {0, static_cast<int>(dacs_.size())}, true, [this](int value) {
        std::lock_guard lock(mutex_);
        selected_ = value;
        return DeviceError{};
    });
    AddState(items, "TPX_CHAN_EN", 0, {0, 255});
    AddState(items, "TPX_CHIP_POLARITY", 0, {0, 1});
    AddCommand(items, "TPX_RESET_SEQ");
    AddCommand(items, "TPX_ALIGN_CLK");
    AddAction(items, "TPX_SHUT_EXT", [this] {
        std::lock_guard lock(mutex_);
        external_ = true;
    });
    AddAction(items, "TPX_SHUT_IMM", [this] {
        {
            // The lock ends before RunShutter, which takes mutex_ itself. An immediate shutter
            // also disarms the external trigger.
            std::lock_guard lock(mutex_);
            external_ = false;
        }
        RunShutter(ShutterDuration(), false);
    });
    AddAction(items, "TPX_SHUT_STOP", [this] { StopShutters(); });
    AddAction(items, "TPX_T0_SYNC", [this] {
        std::lock_guard lock(mutex_);
        // Start times of later shutters count from 0 again; the emulated time that paces the
        // output is separate and goes on.
        clock_ = 0;
    });
    AddCommand(items, "TPX_LOAD_PXCONF", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn()) return BadParameter();
        std::vector<std::uint8_t> stream;
        {
            std::lock_guard lock(mutex_);
            // Four zero bytes begin a load and throw away a partial one; other 4-byte contents are
            // refused.
            if (data.size() == 4) {
                if (std::any_of(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; })) return BadParameter();
                stream_.clear();
                chunks_ = 0;
                return Answer::Done(4);
            }
            if (data.size() != kTpx3ChunkSize) return BadSize();
            // A complete load leaves chunks_ at its maximum, so further chunks are refused until a
            // new start.
            if (chunks_ >= kTpx3ChunkCount) return BadParameter();
            stream_.insert(stream_.end(), data.begin(), data.end());
            // The last chunk moves the whole stream out and leaves stream_ empty. The conversion
            // then works on the local copy without the lock, which StoreMatrix needs.
            if (++chunks_ == kTpx3ChunkCount) stream.swap(stream_);
        }
        if (!stream.empty()) {
            // Load stream -> device form -> six-bit device-order values -> user form.
            std::reverse(stream.begin(), stream.end());
            std::vector<std::uint8_t> user(kPixels);
            for (std::size_t g = 0; g < kPixels / 4; ++g) {
                // Three bytes hold four 6-bit values, the first in the top bits: 04 20 C4 splits
                // into 1, 2, 3 and 4.
                const std::uint32_t w = (std::uint32_t{stream[3 * g]} << 16) | (std::uint32_t{stream[3 * g + 1]} << 8) |
                                        stream[3 * g + 2];
                for (std::size_t i = 0; i < 4; ++i) {
                    // The stream counts pixels in device order; DeviceIndex gives the user pixel
                    // for it, as it is its own inverse.
                    const auto d = static_cast<std::uint16_t>(4 * g + i);
                    const auto v = static_cast<std::uint8_t>((w >> (18 - 6 * i)) & 0x3F);
                    user[DeviceIndex(d)] = SwapField(v);
                }
            }
            StoreMatrix(std::move(user));
        }
        return Answer::Done(data.size());
    });
    AddCommand(items, "TPX_READ_PXCONF", [this](const Setup& setup, std::span<std::uint8_t>) {
        if (setup.IsIn()) return BadParameter();
        const std::vector<std::uint8_t> user = ReadBackMatrix();
        std::vector<std::uint8_t> packets(kTpx3ReadBackSize);
        for (std::size_t d = 0; d < kPixels; ++d) {
            const std::uint16_t u = DeviceIndex(static_cast<std::uint16_t>(d));
            // Each 6-byte packet has bit 46 set, the user address in bits 30 to 45 and the six
            // configuration bits from bit 14. User pixel 0 with 0x10 has the swapped field 0x02
            // and is sent, low byte first, as 00 80 00 00 00 40.
            const std::uint64_t v = (std::uint64_t{1} << 46) | (std::uint64_t{u} << 30) |
                                    (std::uint64_t{SwapField(user[u]) & 0x3Fu} << 14);
            for (int i = 0; i < 6; ++i)
                packets[6 * d + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        SendReadBack(std::move(packets));
        return Answer::Done();
    });
}

void Timepix3Chip::SetStreamSettings(const Tpx3StreamSettings& settings) {
    // QueueShutter pads with whole packets until the size is a multiple of pad_to, which other
    // values might not reach. 0 passes and means no padding.
    if (settings.pad_to % streamgen::tpx3::kPacketBytes != 0)
        throw std::invalid_argument("stream padding must be a multiple of the packet size");
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

std::vector<Tpx3StreamUnit> Timepix3Chip::StreamUnits() const {
    std::lock_guard lock(mutex_);
    return units_;
}

std::uint64_t Timepix3Chip::ClockTicks() const {
    std::lock_guard lock(mutex_);
    return clock_;
}

bool Timepix3Chip::FireExternalTrigger(std::uint32_t ticks) {
    {
        std::lock_guard lock(mutex_);
        if (!external_) return false;
    }
    // A trigger with 0 ticks uses the duration set in TPX_SHUT_DUR.
    RunShutter(ticks != 0 ? ticks : ShutterDuration(), true);
    return true;
}

std::uint32_t Timepix3Chip::ShutterDuration() const {
    NamedItems* items;
    {
        std::lock_guard lock(mutex_);
        items = items_;
    }
    if (items == nullptr) return 0;
    const auto state = items->State("TPX_SHUT_DUR");
    return state ? static_cast<std::uint32_t>(state->value) : 0;
}

namespace {

std::uint64_t EventsIn(double rate, std::uint64_t ticks) {
    // NaN and negative rates also give 0. Otherwise the expected number is rounded to the nearest
    // whole: 1000 per second over 2.6 ms gives 3.
    if (!(rate > 0)) return 0;
    return static_cast<std::uint64_t>(std::llround(rate * static_cast<double>(ticks) / kShutterTicksPerSecond));
}

// Puts a generated frame's pixels where the hit map draws them: the k-th pixel packet and the k-th
// record take the k-th drawn address. With fewer lit pixels than the frame has, the packets and
// records past them go; control packets stay where they are.
void PlaceFrameHits(streamgen::tpx3::FbStream& fb, const HitMap& map, std::uint64_t seed) {
    namespace sg = streamgen::tpx3;
    const bool toa_tot = fb.mode == sg::FbMode::kToaTot;
    const std::size_t records = toa_tot ? fb.toa_tot.size() : fb.itot_event.size();
    streamgen::Rng rng(seed);
    // Distinct addresses, since a frame has one record per pixel. Fewer come back when the map has
    // fewer lit pixels than the frame has records.
    const std::vector<std::uint32_t> addresses = map.DrawDistinct(static_cast<std::uint32_t>(records), rng);
    std::vector<std::byte> bytes;
    bytes.reserve(fb.bytes.size());
    std::size_t pixel = 0;
    for (std::size_t at = 0; at + sg::kPacketBytes <= fb.bytes.size(); at += sg::kPacketBytes) {
        std::uint64_t word = sg::Load(fb.bytes.data() + at);
        if (sg::TypeOf(word) == sg::PacketType::kPixel) {
            // Skips the append, so this packet is missing from the new bytes; its record goes with
            // the resize below.
            if (pixel >= addresses.size()) {
                ++pixel;
                continue;
            }
            // Replaces the 16 address bits from bit 30 and leaves the measured values alone.
            word = (word & ~(std::uint64_t{0xFFFF} << 30)) | (std::uint64_t{addresses[pixel]} << 30);
            ++pixel;
        }
        sg::Append(bytes, word);
    }
    fb.bytes = std::move(bytes);
    if (toa_tot) {
        // Packets and records have to shrink together, or the recorded truth would list hits that
        // were not sent.
        fb.toa_tot.resize(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i)
            fb.toa_tot[i].address = addresses[i];
    } else {
        fb.itot_event.resize(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i)
            fb.itot_event[i].address = addresses[i];
    }
    // One frame: its bytes and records are the stream's.
    for (auto& frame : fb.frames) {
        frame.byte_begin = 0;
        frame.byte_end = fb.bytes.size();
        frame.record_begin = 0;
        frame.record_end = addresses.size();
    }
}

std::vector<std::uint8_t> ToBytes(std::span<const std::byte> bytes) {
    std::vector<std::uint8_t> out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// When each packet of a data-driven shutter may go out, in ticks since the opening: no earlier
// than its own time, and in stream order (the latest time so far). Entries of one tick merge.
std::vector<std::pair<std::uint64_t, std::size_t>> ReleaseTimes(const streamgen::tpx3::DdStream& dd,
                                                                std::uint64_t start_ticks) {
    namespace sg = streamgen::tpx3;
    std::vector<std::pair<std::uint64_t, std::size_t>> release;
    // Hit times count in sixteenths of a shutter tick, so the start is scaled by 16 before the two
    // are compared.
    const std::uint64_t start_toa = start_ticks * 16;
    std::uint64_t latest = 0;  // ToA units since the opening
    std::size_t hit = 0;
    for (std::size_t at = 0; at + sg::kPacketBytes <= dd.bytes.size(); at += sg::kPacketBytes) {
        const std::uint64_t word = sg::Load(dd.bytes.data() + at);
        if (sg::TypeOf(word) == sg::PacketType::kPixel) {
            // Pixel packets carry no full time here, so the k-th one takes its time from the k-th
            // hit. A hit from before the opening counts as time 0.
            if (hit < dd.hits.size()) {
                const std::uint64_t toa = dd.hits[hit++].toa;
                latest = std::max(latest, toa > start_toa ? toa - start_toa : 0);
            }
        } else if (word != sg::kNoOpWord) {
            // Timestamps and TDCs carry the 32-bit coarse time.
            latest = std::max(latest, ((word - start_ticks) & 0xFFFFFFFFu) * 16);
        }
        // Rounded up, so that a packet does not leave before its time: 16 units give tick 1, and
        // 17 give tick 2.
        const std::uint64_t tick = (latest + 15) / 16;
        if (!release.empty() && release.back().first == tick)
            release.back().second = at + sg::kPacketBytes;
        else
            release.emplace_back(tick, at + sg::kPacketBytes);
    }
    return release;
}

}  // namespace

void Timepix3Chip::RunShutter(std::uint64_t ticks, bool external) {
    QueueShutter(ticks, external);
    // Outside the shutter lock: the emulator's thread may wait for it while it holds its own.
    in_source_->Wake();
}

void Timepix3Chip::QueueShutter(std::uint64_t ticks, bool external) {
    namespace sg = streamgen::tpx3;
    // One shutter at a time: units are queued in the order of their truth.
    std::lock_guard order(shutter_mutex_);
    Tpx3StreamUnit unit;
    Tpx3StreamSettings settings;
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        // A shutter in no streaming mode sends nothing.
        if (!opmode_ || *opmode_ > 2) return;
        unit.kind = *opmode_ == 1   ? Tpx3StreamKind::DataDriven
                    : *opmode_ == 0 ? Tpx3StreamKind::FrameToaTot
                                    : Tpx3StreamKind::FrameItotEvent;
        settings = settings_;
        // Both the place in units_ and the offset to the seed. It is fixed while shutter_mutex_ is
        // held, and on_cut relies on it later.
        index = units_.size();
        unit.start_ticks = clock_;
        clock_ += ticks + settings.dead_time_ticks;
    }
    unit.duration_ticks = ticks;
    unit.external = external;
    const std::uint64_t seed = settings.seed + index;
    try {
        if (unit.kind == Tpx3StreamKind::DataDriven) {
            sg::DdConfig config;
            config.seed = seed;
            config.shutters = 1;
            // The generator works in sixteenths of a tick, the clock and the shutter in whole
            // ticks.
            config.first_start = unit.start_ticks * 16;
            config.shutter_length = ticks * 16;
            config.hits_per_shutter = EventsIn(settings.hit_rate, ticks);
            config.tdcs_per_shutter = static_cast<std::uint32_t>(EventsIn(settings.tdc_rate, ticks));
            config.stream.max_disorder = settings.max_disorder;
            if (settings.hit_map) {
                std::vector<sg::ShutterSpec> shutters = sg::MakeDdShutters(config);
                streamgen::Rng rng(seed ^ kHitMapSalt);
                // Addresses are replaced before the stream is built, so its packets and its
                // records agree from the start. Draw may return a pixel twice, which a data-driven
                // shutter allows.
                for (auto& shutter : shutters)
                    for (auto& hit : shutter.hits)
                        hit.address = settings.hit_map->Draw(rng);
                sg::StreamOptions options = config.stream;
                options.seed = seed;
                unit.dd = sg::BuildDdStream(shutters, options);
            } else {
                unit.dd = sg::GenerateDd(config);
            }
            unit.bytes = ToBytes(unit.dd.bytes);
        } else {
            // A frame takes at most one hit per pixel, so the expected number is capped at kPixels
            // below.
            sg::FbConfig config;
            config.seed = seed;
            config.mode = unit.kind == Tpx3StreamKind::FrameToaTot ? sg::FbMode::kToaTot : sg::FbMode::kItotEvent;
            config.frames = 1;
            config.hits_per_frame =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(EventsIn(settings.hit_rate, ticks), kPixels));
            config.control_packets_per_frame = settings.frame_control_packets;
            unit.fb = sg::GenerateFb(config);
            if (settings.hit_map) PlaceFrameHits(unit.fb, *settings.hit_map, seed ^ kHitMapSalt);
            unit.bytes = ToBytes(unit.fb.bytes);
        }
    } catch (const std::exception& e) {
        unit.bytes.clear();
        unit.error = e.what();
    }
    // Fills up with no-op words: with pad_to at four packets, five packets become eight. A failed
    // unit has no bytes and gets none.
    if (unit.error.empty() && settings.pad_to != 0) {
        std::vector<std::byte> word(sg::kPacketBytes);
        sg::Store(sg::kNoOpWord, word.data());
        while (unit.bytes.size() % settings.pad_to != 0)
            for (std::byte b : word)
                unit.bytes.push_back(std::to_integer<std::uint8_t>(b));
    }
    const bool send = unit.error.empty();
    ShutterRun run;
    if (send) {
        in_source_->SetCapacity(settings.device_buffer_bytes);
        // The packet size set below makes Progress respect the device's buffer; what does not fit
        // is lost and reported through on_cut.
        run.ticks = ticks;
        run.dead_ticks = settings.dead_time_ticks;
        run.packet = sg::kPacketBytes;
        if (unit.kind == Tpx3StreamKind::DataDriven) {
            run.streams = true;
            run.stream = unit.bytes;
            // Computed from the stream without padding, so the padding goes out when the shutter
            // closes.
            run.release = ReleaseTimes(unit.dd, unit.start_ticks);
        } else {
            run.at_close.push_back(unit.bytes);
        }
        // Called with run_mutex_ held and then takes mutex_, so no caller may hold mutex_ while
        // starting or stopping shutters. Of 600 bytes with 240 kept, 360 count as dropped; bytes
        // lost to a stop only set the flag.
        run.on_cut = [this, index](std::size_t kept, bool stopped) {
            std::lock_guard lock(mutex_);
            Tpx3StreamUnit& cut = units_[index];
            if (stopped)
                cut.stopped = true;
            else
                cut.dropped_bytes += cut.bytes.size() - kept;
            // Comes after the count of dropped bytes, which needs the old size. From here on the
            // truth holds exactly what went out.
            cut.bytes.resize(kept);
        };
    }
    // The truth is there before the first byte goes out.
    {
        // on_cut may run inside StartShutter and looks up units_[index], so the unit has to be in
        // place by then.
        std::lock_guard lock(mutex_);
        units_.push_back(std::move(unit));
    }
    if (send) StartShutter(std::move(run));
}

// --- Board ---

ChipBoard::ChipBoard(std::shared_ptr<TimepixChip> c) : chip(std::move(c)) {
    Attach(items);
    Attach(axi);
    Attach(vorn);
    // The back-end is passed along, so a Timepix2 chip gets the start of a matrix write from it
    // and no separate request piece is attached.
    MountChip(*this, *items, chip, vorn);
}

}  // namespace velk::emu::firmware::chips
