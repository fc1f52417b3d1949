/*
 * Drives two pixel detector chips over USB: it identifies the chip, resets it, sets its operating
 * mode, loads and reads back its per-pixel configuration and tests that path. Small requests go
 * through named device commands and states, while bulk read-backs arrive on an IN endpoint that is
 * armed before the command that makes the chip send. The shared base keeps the chip ID, the user
 * mask and the last written matrix; setting a mask merges it into that matrix and writes the
 * result, so a matrix has to be written first. The digital tests write the default matrix, read it
 * back through the same bulk path and list the pixels that differ.
 */
#include "velk/sdk/modules/timepix_chip.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "tpx3_pipeline/pixel_config.hpp"
#include "velk/log.hpp"
#include "velk/module_errors.hpp"
#include "velk/usb/device/endpoint.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"

namespace velk::sdk {

namespace {

using velk::usb::device::BulkEndpoint;
using velk::usb::device::IUsbDataProducer;
using velk::usb::device::UsbBuffer;
using velk::usb::device::UsbResult;

// 256 rows of 256 columns. A matrix in user form has one byte per pixel, so this is also its size
// in bytes.
constexpr std::size_t kPixels = 65536;
// Used twice for a read-back: as the timeout given to the USB transfer and as the longest wait for
// its future in ReadBulk.
constexpr std::chrono::seconds kConfigReadTimeout{1};
constexpr std::chrono::duration<double> kRequestTimeout{10.0};

// Looks the endpoint up by its full address, in which the top bit gives the direction: 0x81 is IN
// and 0x01 is OUT. The result is a borrowed pointer, and callers have to handle null.
BulkEndpoint* FindBulk(UsbDevice& device, std::uint8_t address) {
    // The loop variable has to be a reference, because the address of the endpoint found is
    // returned; a copy would be gone after the loop.
    for (auto& endpoint : device.GetEndpoints())
        if (auto* bulk = std::get_if<BulkEndpoint>(&endpoint); bulk && bulk->GetAddress() == address) return bulk;
    VELK_LOG_ERROR("BUG: Device doesn't have endpoint 0x%02X.", address);
    return nullptr;
}

// The size of every IN transfer of a read-back.
constexpr std::uint32_t kReadBackTransferSize = 32768;

// One kind of configuration read-back on bulk IN 0x81: how much arrives, in which byte order, and
// its log lines. The lines are functions so that their formats stay literal for the checker.
struct ReadBack {
    // Bytes of a complete read-back. It fixes the producer's buffer, and anything shorter is
    // reported as incomplete.
    std::size_t size;
    bool swap_words;  // every 4-byte group arrives byte-reversed
    // Plain function pointers, so only lambdas without captures can be assigned here.
    void (*log_received)(const void* data, int bytes);
    void (*log_incomplete)();
};

// What became of a read-back that did not deliver.
struct ReadBackResult {
    // The transfer or its trigger could not start; start_failed tells the transfer.
    std::error_code error;
    // When error is set and this is false, the trigger failed. The triggers passed in here log
    // their own failure, so callers add a log line only when this is true.
    bool start_failed = false;
    // The transfer's own error when it failed after it started (the data is then left empty).
    std::error_code transfer_error;
};

// Collects one read-back into a buffer of fixed size; one transfer, then no more buffers.
class CfgDataProducer final : public IUsbDataProducer {
public:
    // The buffer gets its full size here and is not resized later, so the pointer handed to the
    // USB layer stays valid as long as the producer lives.
    explicit CfgDataProducer(const ReadBack& kind) : kind_(kind), buffer_(kind.size, 0) {}

    // Offers the whole buffer whatever smaller size was asked for. Before BufferReady has run, a
    // second call would return the same memory, so this works only with a single buffer in flight,
    // which is what ReadBulk asks for.
    UsbBuffer AllocateBuffer(std::uint32_t size) override {
        VELK_CHECK(size <= buffer_.size(), "BUG: Invalid buffer size requested.");
        if (done_.load()) return {};
        return {buffer_.data(), static_cast<std::uint32_t>(buffer_.size()), 0};
    }

    // Takes the finished transfer and puts its bytes in order in place. A short transfer is logged
    // but still kept; ReadBulk then hands out only the bytes received, and its callers reject the
    // result by its size.
    void BufferReady(UsbBuffer buffer) override {
        kind_.log_received(static_cast<void*>(buffer.buffer), static_cast<int>(buffer.actual));
        received_ = buffer.actual;
        if (buffer.actual < buffer_.size()) kind_.log_incomplete();
        // Turns 01 02 03 04 into 04 03 02 01 for each whole group of four. The bound k + 4 <=
        // actual leaves a tail of one to three bytes as it came and keeps the reversal inside the
        // received data.
        if (kind_.swap_words)
            for (std::uint32_t k = 0; k + 4 <= buffer.actual; k += 4)
                std::reverse(buffer.buffer + k, buffer.buffer + k + 4);
        // Set last, so that the flag is seen only once the count is stored and the bytes are
        // swapped.
        done_.exchange(true);
    }

    // Nothing to release: the memory belongs to buffer_, not to the USB layer.
    void DiscardBuffer(UsbBuffer) override {}

    const std::vector<std::uint8_t>& Data() const noexcept { return buffer_; }
    std::size_t Received() const noexcept { return received_; }

private:
    // A copy, so the producer does not depend on the lifetime of the caller's ReadBack.
    const ReadBack kind_;
    std::vector<std::uint8_t> buffer_;
    std::atomic<bool> done_{false};
    // Not atomic, because ReadBulk reads it only after the transfer's future has delivered its
    // result.
    std::size_t received_ = 0;
};

// Receives one read-back of `kind` on bulk IN 0x81 after `trigger` ran: clears a halt, starts a
// perpetual transfer of one buffer and waits at most 1 s. `data` is left empty on a time-out or a
// failed transfer (logged).
ReadBackResult ReadBulk(UsbDevice& device, const ReadBack& kind, const std::function<std::error_code()>& trigger,
                        std::vector<std::uint8_t>& data) {
    // Cleared before anything can fail, so that each early return leaves the caller with no stale
    // bytes.
    data.clear();
    ReadBackResult result;
    BulkEndpoint* endpoint = FindBulk(device, 0x81);
    if (!endpoint) {
        result.start_failed = true;
        result.error = Errc(std::errc::no_such_device_or_address);
        return result;
    }
    // A failed reset only warns. If the endpoint is really unusable, the start of the transfer or
    // its result reports that.
    if (const std::error_code ec = endpoint->Reset())
        VELK_LOG_WARN("Failed to reset the data ingress endpoint - %s: %s.", ec.category().name(),
                      ec.message().c_str());
    auto producer = std::make_shared<CfgDataProducer>(kind);
    // Started before the trigger runs, so that a buffer is already waiting when the chip begins to
    // send.
    auto started = endpoint->TransferInAsync(1, kReadBackTransferSize, producer, kConfigReadTimeout);
    if (auto* ec = std::get_if<std::error_code>(&started)) {
        VELK_LOG_ERROR("Failed to start async transfer - %s: %s.", ec->category().name(), ec->message().c_str());
        result.start_failed = true;
        result.error = *ec;
        return result;
    }
    auto& state = std::get<velk::usb::device::AsyncState>(started);
    // If the trigger fails no data will come, so the pending transfer is aborted and waited for
    // before returning. Otherwise it would still occupy the endpoint when the next read-back
    // begins.
    if (const std::error_code ec = trigger()) {
        state.AbortTransfer();
        if (auto future = state.Future(); future.valid()) future.wait();
        result.error = ec;
        return result;
    }
    std::future<UsbResult> future = state.Future();
    // A time-out sets neither error nor transfer_error. Callers recognise it by the empty data, so
    // they must check the size even when the result holds no error.
    if (future.wait_for(kConfigReadTimeout) != std::future_status::ready) {
        VELK_LOG_ERROR("Waiting for configuration matrix data timed-out.");
        if (const std::error_code ec = state.AbortTransfer())
            VELK_LOG_ERROR("Failed to abort the transfer - %s: %s", ec.category().name(), ec.message().c_str());
        // This wait has no time limit: it lasts until the aborted transfer has really ended, so
        // that no transfer is left running after the return.
        future.wait();
        return result;
    }
    const UsbResult transfer = future.get();
    if (transfer.error) {
        VELK_LOG_ERROR("Readout of configuration matrix data failed - %s: %s.", transfer.error.category().name(),
                       transfer.error.message().c_str());
        result.transfer_error = transfer.error;
        return result;
    }
    // The producer's buffer always has the full size, so only the received part is copied. With
    // 20000 of 32768 bytes received, data gets 20000 bytes and the caller sees that it is short.
    data.assign(producer->Data().begin(),
                producer->Data().begin() + static_cast<std::ptrdiff_t>(std::min(producer->Received(), kind.size)));
    return result;
}

// Tells a decoded chip ID from an empty string or "<UNKNOWN>". The cast is needed because isalpha
// is undefined for negative char values.
bool BeginsWithLetter(const std::string& s) {
    return !s.empty() && std::isalpha(static_cast<unsigned char>(s.front())) != 0;
}

}  // namespace

namespace chip_detail {

// Unpacks letter, number and wafer from bits 0-3, 4-7 and 8-19. Bits 20-21 choose which one of
// them, if any, is replaced by the ten bits from 22 up. 0x00000C53 gives letter 3, number 5 and
// wafer 12, so "C05-W0012"; 0x01F00C53 has selector 3 and replacement 7, so "C05-W0007".
std::string DecodeChipId(std::uint32_t v) {
    if (v == 0) return "<UNKNOWN>";
    const std::uint32_t x = v & 0xF, y = (v >> 4) & 0xF, w = (v >> 8) & 0xFFF, m = (v >> 20) & 0x3,
                        e = (v >> 22) & 0x3FF;
    std::uint32_t letter = x, number = y, wafer = w;
    switch (m) {
        case 1: letter = e; break;
        case 2: number = e; break;
        case 3: wafer = e; break;
        default: break;
    }
    // Adding 64 maps 1 to 'A' and 26 to 'Z', and 0 becomes 'X'. A replacement value can go past
    // 26: 27 gives '[', which the letter test in Id() then rejects.
    const char c = letter == 0 ? 'X' : static_cast<char>(static_cast<std::uint8_t>(letter + 64));
    return fmt::format("{:c}{:02d}-W{:04d}", c, number, wafer);
}

}  // namespace chip_detail

// --- Common ---

TimepixChipBase::TimepixChipBase(const ItemSets& items, std::uint8_t bit_depth, std::vector<OpMode> modes,
                                 std::vector<Polarity> polarities)
    : ITimepixChip(items, false), bit_depth_(bit_depth), modes_(std::move(modes)), polarities_(std::move(polarities)) {}

// Reads the ID from the device until one beginning with a letter has been decoded, then answers
// from id_. The view points into id_, so it must not outlive the chip object, and a later call may
// replace an ID that was not valid.
std::string_view TimepixChipBase::Id() {
    if (BeginsWithLetter(id_)) return id_;
    States* states = GetStates();
    VELK_CHECK(states != nullptr, "BUG: Device states are unavailable.");
    int value = 0;
    if (const std::error_code ec = states->GetValue("TPX_CHIP_ID", value)) {
        VELK_LOG_ERROR("Failed to read chip efuses: %s: %s.", ec.category().name(), ec.message().c_str());
        // Static because the function returns a view, which would dangle if it pointed to a local
        // string. id_ is left alone, so the next call tries again.
        static const std::string unknown = "<UNKNOWN>";
        return unknown;
    }
    // The state arrives as a signed int. The cast keeps its bits, so a value with bit 31 set is
    // shifted as unsigned when decoded.
    const auto v = static_cast<std::uint32_t>(value);
    // Stored even when it is not valid; the letter test at the top makes the next call read the
    // device again.
    id_ = chip_detail::DecodeChipId(v);
    if (!BeginsWithLetter(id_)) VELK_LOG_ERROR("Chip ID decoded from efuses 0x%08X is not valid.", v);
    return id_;
}

// Combines three sources: the fixed geometry, the record read from the device, and the bit depth,
// modes and polarities given to the constructor. It asks the device on each call and gives nullopt
// if that fails.
std::optional<ITimepixChip::ChipInfo> TimepixChipBase::Info() {
    Commands* commands = GetCommands();
    VELK_CHECK(commands != nullptr, "BUG: Device commands are unavailable.");
    velk::usb::vendor_cmd::command::FeChipInfo record;
    if (const std::error_code ec = commands->InvokeIn("TPX_CHIP_INFO", record)) {
        VELK_LOG_ERROR("Failed to obtain chip information from the device - %s: %s.", ec.category().name(),
                       ec.message().c_str());
        return std::nullopt;
    }
    ChipInfo info;
    info.npixels = kPixels;
    info.rows = 256;
    info.columns = 256;
    info.thickness = record.GetThickness();
    info.rec_bias = record.GetRecBias();
    info.material = static_cast<std::uint8_t>(record.GetMaterial());
    info.chip_type = static_cast<std::uint8_t>(record.GetChipType());
    info.config_bit_depth = bit_depth_;
    info.modes = modes_;
    info.polarities = polarities_;
    return info;
}

// Returns the mask that PrepareMask last accepted, which may not be on the chip if the write after
// it failed.
std::error_code TimepixChipBase::GetUserPixelMask(std::vector<std::uint8_t>& mask) {
    mask = user_mask_;
    return {};
}

// Checks and stores the user mask, then builds in merged the last written matrix with bit set for
// each pixel whose mask byte is not zero. It sends nothing itself; the SetUserPixelMask methods
// write merged. A mask of the wrong size changes nothing.
std::error_code TimepixChipBase::PrepareMask(std::span<const std::uint8_t> mask, std::uint8_t bit,
                                             std::vector<std::uint8_t>& merged) {
    if (mask.size() != kPixels) {
        VELK_LOG_ERROR("Provided pixel mask doesn't have correct size. Expected %zu bytes, got %zu.", kPixels,
                       mask.size());
        return Errc(std::errc::invalid_argument);
    }
    const auto masked =
        static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(), [](std::uint8_t b) { return b != 0; }));
    VELK_LOG_INFO("New user mask contains %zu masked pixels.", masked);
    user_mask_.assign(mask.begin(), mask.end());
    // The size of last_config_ shows whether a matrix has been written, because both chips store
    // it there with one byte per pixel.
    if (last_config_.size() != kPixels) {
        // Nothing written yet: the mask is kept and applies to the next configuration given through it.
        VELK_LOG_ERROR("No configuration matrix has been written to the chip yet; the user mask is stored only.");
        return Errc(std::errc::invalid_argument);
    }
    // Starting from the last written matrix keeps the other bits of each pixel. On a Timepix2,
    // where bit is 0x02, a masked default pixel goes from 0x40 to 0x42.
    merged = last_config_;
    for (std::size_t i = 0; i < kPixels; ++i)
        if (mask[i] != 0) merged[i] |= bit;
    return {};
}

// --- Timepix2 ---

namespace {

DeviceModule::ItemSets Tpx2ChipItems(Commands& commands, States& states) {
    DeviceModule::ItemSets items;
    items.commands.emplace(commands, std::vector<std::string>{"TPX_INIT", "TPX_DEFAULT_DAC", "TPX_READ_MATRIX",
                                                              "TPX_WRITE_MATRIX", "TPX_PRC_BYPASS", "TPX_OPMODE"});
    items.states.emplace(states, std::vector<std::string>{"TPX_CHIP_ID", "TPX_SHUT_DUR"});
    return items;
}

DeviceModule::ItemSets Tpx3ChipItems(Commands& commands, States& states) {
    DeviceModule::ItemSets items;
    items.commands.emplace(commands, std::vector<std::string>{"TPX_INIT", "TPX_RESET_SEQ", "TPX_DEFAULT_DAC",
                                                              "TPX_ALIGN_CLK", "TPX_SHUT_EXT", "TPX_OPMODE",
                                                              "TPX_LOAD_PXCONF", "TPX_READ_PXCONF"});
    items.states.emplace(states,
                         std::vector<std::string>{"TPX_CHIP_ID", "TPX_SHUT_DUR", "TPX_CHAN_EN", "TPX_CHIP_POLARITY"});
    return items;
}

using OpMode = ITimepixChip::OpMode;
using Polarity = ITimepixChip::Polarity;

// A Timepix2 read-back brings one plane of 4-bit values, two pixels a byte.
constexpr std::size_t kTpx2PlaneSize = kPixels / 2;

// 65536 pixels at half a byte each make 32768 bytes, exactly one kReadBackTransferSize, so a plane
// fits in a single transfer and the size check in AllocateBuffer just passes.
constexpr ReadBack kTpx2Plane{kTpx2PlaneSize, true,
                              [](const void* data, int bytes) {
                                  VELK_LOG(9, "Matrix data received: %p, %d bytes.", data, bytes);
                              },
                              [] { VELK_LOG_ERROR("Matrix data incomplete."); }};

}  // namespace

// threshold_ is built from dacs_. Members are initialised in the order of their declaration, so
// dacs_ has to stay declared before threshold_.
Timepix2::Timepix2(Commands& commands, States& states, Monitors&)
    : TimepixChipBase(Tpx2ChipItems(commands, states), 0,
                      {OpMode::EvCount10Bit, OpMode::EvCount14Bit, OpMode::IToT8Bit, OpMode::IToT10Bit,
                       OpMode::IToT14Bit},
                      {Polarity::ElectronsCollect, Polarity::HolesCollect}),
      dacs_(commands, states),
      threshold_(dacs_, std::nullopt, id_) {}

// The polarity of this chip is fixed here: no device access takes place, and SetPolarity refuses
// each value.
std::error_code Timepix2::GetPolarity(Polarity& polarity) {
    polarity = Polarity::ElectronsCollect;
    return {};
}

std::error_code Timepix2::SetPolarity(Polarity) { return Errc(std::errc::operation_not_supported); }

// The chip is initialised first and the DAC defaults are loaded after it; the first failure ends
// the sequence. Id(), used in the failure messages, may itself read the device if no valid ID is
// cached yet.
std::error_code Timepix2::Reset() {
    Commands* commands = GetCommands();
    VELK_CHECK(commands != nullptr, "BUG: Commands object is invalid.");
    if (const std::error_code ec = commands->Invoke("TPX_INIT")) {
        LogFailure(fmt::format("Failed to reset the Timepix2 chip {:s}", Id()), ec);
        return ec;
    }
    if (const std::error_code ec = commands->Invoke("TPX_DEFAULT_DAC")) {
        LogFailure(fmt::format("Failed to initialize DACs of Timepix2 chip {:s}", Id()), ec);
        return ec;
    }
    return {};
}

// 0x40 is the bit that ReadConfigMatrix rebuilds from bit 3 of a CONF nibble, so a chip holding
// this matrix returns CONF bytes of 0x88 and TRIM bytes of 0.
std::vector<std::uint8_t> Timepix2::DefaultConfigMatrix() { return std::vector<std::uint8_t>(kPixels, 0x40); }

std::error_code Timepix2::ControlPrcBypass(PrcBypassState state) {
    const bool enable = state == PrcBypassState::Enable;
    const std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(enable ? 1 : 0)};
    if (const std::error_code ec = GetCommands()->InvokeOut("TPX_PRC_BYPASS", byte)) {
        VELK_LOG_ERROR("Failed to %s PRC bypass - %s: %s.", enable ? "enable" : "disable", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    return {};
}

// Sends the matrix in two stages: the bulk transfer brings it to the device, and TPX_WRITE_MATRIX
// then loads it into the chip. The data pump, the write mode and the PRC bypass have to be on
// before the bulk transfer, and the bypass is switched off at the end.
std::error_code Timepix2::WriteConfigMatrix(std::span<const std::uint8_t> matrix) {
    if (matrix.size() != kPixels) return Errc(std::errc::invalid_argument);
    Commands* commands = GetCommands();
    VELK_CHECK(commands != nullptr, "BUG: Commands object is invalid.");
    UsbDevice& device = commands->Device();
    BulkEndpoint* endpoint = FindBulk(device, 0x01);
    if (!endpoint) return Errc(std::errc::no_such_device_or_address);
    if (const std::error_code ec = velk::usb::vendor_cmd::axi::StreamStart(device, kRequestTimeout)) {
        LogFailure("Failed to start AXI data pump", ec);
        return ec;
    }
    if (const std::error_code ec = velk::usb::vendor_cmd::vorn::ConfMatrixWriteBegin(device, kRequestTimeout)) {
        LogFailure("Failed to enable configuration load to device", ec);
        return ec;
    }
    if (const std::error_code ec = ControlPrcBypass(PrcBypassState::Enable)) {
        LogFailure("PRC bypass configuration failure", ec);
        return ec;
    }
    if (const std::error_code ec = endpoint->Reset())
        VELK_LOG_WARN("Failed to reset the data egress endpoint - %s: %s.", ec.category().name(), ec.message().c_str());
    // TransferOut gets a vector that owns its bytes, and the same copy becomes last_config_
    // afterwards.
    const std::vector<std::uint8_t> copy(matrix.begin(), matrix.end());
    if (const std::error_code ec = endpoint->TransferOut(copy, std::chrono::seconds(1))) {
        LogFailure("Failed to write configuration data to the device", ec);
        return ec;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::array<std::uint8_t, 1> write{3};
    if (const std::error_code ec = commands->InvokeOut("TPX_WRITE_MATRIX", write)) {
        LogFailure("Configuration matrix write failed", ec);
        return ec;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Recorded as soon as the write command has succeeded, so that a failure to switch the bypass
    // off does not lose track of what the chip holds.
    last_config_ = copy;
    if (const std::error_code ec = ControlPrcBypass(PrcBypassState::Disable)) {
        LogFailure("PRC bypass configuration failure", ec);
        return ec;
    }
    return {};
}

// Fetches two planes of 4-bit values one after the other and merges them into one byte per pixel.
// The caller's matrix is replaced only when both planes came whole and the bypass is off again.
std::error_code Timepix2::ReadConfigMatrix(std::vector<std::uint8_t>& matrix) {
    Commands* commands = GetCommands();
    VELK_CHECK(commands != nullptr, "BUG: Commands object is invalid.");
    if (const std::error_code ec = ControlPrcBypass(PrcBypassState::Enable)) {
        LogFailure("PRC bypass configuration failure", ec);
        return ec;
    }
    // Planes in name order: CONF, then TRIM.
    const struct {
        const char* name;
        std::uint8_t id;
    } planes[] = {{"CONF", 1}, {"TRIM", 2}};
    std::vector<std::uint8_t> data[2];
    // Holds the first error of a plane that did not arrive whole. It is not returned at once, so
    // that the other plane is still read and the bypass is switched off first.
    std::error_code incomplete;
    for (std::size_t p = 0; p < 2; ++p) {
        const std::array<std::uint8_t, 1> id{planes[p].id};
        const ReadBackResult result = ReadBulk(
            commands->Device(), kTpx2Plane,
            [&]() -> std::error_code {
                if (const std::error_code e = commands->InvokeOut("TPX_READ_MATRIX", id)) {
                    LogFailure(fmt::format("Failed to trigger {} matrix readout", planes[p].name), e);
                    return e;
                }
                return {};
            },
            data[p]);
        if (const std::error_code& ec = result.error) {
            if (result.start_failed)
                VELK_LOG_ERROR("Failed to start the %s matrix data readout - %s: %s.", planes[p].name,
                               ec.category().name(), ec.message().c_str());
            return ec;
        }
        if (data[p].size() != kTpx2PlaneSize) {
            VELK_LOG_ERROR("Failed to read %s matrix - got %zu elements instead of %d.", planes[p].name, data[p].size(),
                           static_cast<int>(kTpx2PlaneSize));
            // A failed transfer reports its own error; a plane that is short or did not come, EIO.
            if (!incomplete) incomplete = result.transfer_error ? result.transfer_error : Errc(std::errc::io_error);
        }
    }
    // An error here is returned in place of one held in incomplete.
    if (const std::error_code ec = ControlPrcBypass(PrcBypassState::Disable)) {
        LogFailure("PRC bypass configuration failure", ec);
        return ec;
    }
    // A plane that did not arrive whole gives no matrix at all.
    if (incomplete) return incomplete;
    std::vector<std::uint8_t> merged(kPixels);
    const auto& conf = data[0];
    const auto& trim = data[1];
    for (std::size_t k = 0; k < kTpx2PlaneSize; ++k) {
        // The low nibbles belong to pixel 2k, the high ones to 2k + 1. CONF bit 3 goes to bit 6,
        // CONF bits 0-1 stay in place and TRIM fills bits 2-5; CONF bit 2 is dropped. With CONF
        // 0x2B and TRIM 0x5F, pixel 2k becomes 0x40 | 0x03 | 0x3C = 0x7F and pixel 2k + 1 becomes
        // 0x02 | 0x14 = 0x16.
        const std::uint8_t i = conf[k], j = trim[k];
        merged[2 * k] = static_cast<std::uint8_t>(((i << 3) & 0x40) | (i & 0x03) | ((j << 2) & 0x3C));
        merged[2 * k + 1] = static_cast<std::uint8_t>(((i >> 1) & 0x40) | ((i >> 4) & 0x03) | ((j >> 2) & 0x3C));
    }
    matrix = std::move(merged);
    return {};
}

// Passes 0x02 as the mask bit. The write puts the merged matrix into last_config_, so the next
// mask builds on this one.
std::error_code Timepix2::SetUserPixelMask(std::span<const std::uint8_t> mask) {
    std::vector<std::uint8_t> merged;
    if (const std::error_code ec = PrepareMask(mask, 0x02, merged)) return ec;
    return WriteConfigMatrix(merged);
}

// Leaves the default matrix on the chip and in last_config_, so a matrix of the caller's own has
// to be written again afterwards. Bad pixels are a result and not an error: the call succeeds with
// them, and a caller who wants them passes bad_pixels, which may be null.
std::error_code Timepix2::DigitalTest(std::vector<std::uint32_t>* bad_pixels) {
    const std::vector<std::uint8_t> written = DefaultConfigMatrix();
    if (const std::error_code ec = WriteConfigMatrix(written)) {
        LogFailure("Failed to load default configuration matrix", ec);
        return ec;
    }
    std::vector<std::uint8_t> read;
    if (const std::error_code ec = ReadConfigMatrix(read)) {
        LogFailure("Failed to read back configuration matrix", ec);
        return ec;
    }
    VELK_CHECK(read.size() == written.size(), "BUG: Generated and received matrix differ in size.");
    std::vector<std::uint32_t> bad;
    for (std::size_t i = 0; i < kPixels; ++i)
        if (read[i] != written[i]) bad.push_back(static_cast<std::uint32_t>(i));
    // Copied into a string because a string_view need not end in a null character, which %s
    // requires.
    const std::string id(Id());
    if (bad.empty())
        VELK_LOG_INFO("Digital test of '%s' - good: %zu, bad: %zu.", id.c_str(), kPixels - bad.size(), bad.size());
    else
        VELK_LOG_WARN("Digital test of '%s' - good: %zu, bad: %zu.", id.c_str(), kPixels - bad.size(), bad.size());
    // Moved only after the log lines, which still need its size.
    if (bad_pixels) *bad_pixels = std::move(bad);
    return {};
}

// Builds a temporary controller from the configuration and takes over only its calibration;
// threshold_ itself stays the same object.
std::error_code Timepix2::CreateThreshold(std::optional<velk::configuration::ConfigData> config) {
    const Tpx2ThresholdCtlr fresh(dacs_, std::move(config), id_);
    threshold_.calib_ = fresh.calib_;
    return {};
}

// Maps the mode to the chip's byte and remembers it. The 8-bit and 10-bit variants share a byte,
// so the byte alone cannot tell them apart and opmode_ keeps the mode asked for.
std::error_code Timepix2::SetOpMode(OpMode mode) {
    std::uint8_t byte = 0;
    switch (mode) {
        case OpMode::EvCount8Bit:
        case OpMode::EvCount10Bit: byte = 6; break;
        case OpMode::EvCount14Bit: byte = 7; break;
        case OpMode::IToT8Bit:
        case OpMode::IToT10Bit: byte = 10; break;
        case OpMode::IToT14Bit: byte = 11; break;
        default:
            VELK_LOG_ERROR("Uknown operational mode: %d", static_cast<int>(mode));
            return Errc(std::errc::operation_not_supported);
    }
    Commands* commands = GetCommands();
    VELK_CHECK(commands != nullptr, "BUG: Device commands are unavailable.");
    const std::array<std::uint8_t, 1> data{byte};
    const std::error_code ec = commands->InvokeOut("TPX_OPMODE", data);
    // After a failed command the chip's mode is uncertain, so the old value is not kept. An
    // unsupported mode returned earlier and leaves opmode_ as it was.
    if (ec) {
        VELK_LOG_ERROR("Failed to configure operation mode - %s: %s", ec.category().name(), ec.message().c_str());
        opmode_ = OpMode::Unknown;
    } else {
        opmode_ = mode;
    }
    return ec;
}

// --- Timepix3 ---

namespace px = peripherals::timepix3::pixel_config;

Timepix3::Timepix3(Commands& commands, States& states, Monitors&)
    : TimepixChipBase(Tpx3ChipItems(commands, states), 1, {OpMode::ToAToTDD, OpMode::ToAToTFBZS, OpMode::IToTEvCountZS},
                      {Polarity::HolesCollect, Polarity::ElectronsCollect}),
      dacs_(states),
      threshold_(std::make_unique<Tpx3ThresholdCtlr>(dacs_, std::nullopt, id_)) {}

// Zero means HolesCollect and any other value ElectronsCollect; SetPolarity writes 0 and 1 to
// match. On failure polarity is left unchanged.
std::error_code Timepix3::GetPolarity(Polarity& polarity) {
    States* states = GetStates();
    VELK_CHECK(states != nullptr, "BUG: Device states are unavailable.");
    int value = 0;
    if (const std::error_code ec = states->GetValue("TPX_CHIP_POLARITY", value)) {
        LogFailure("Failed to read chip polarity setting", ec);
        return ec;
    }
    polarity = value == 0 ? Polarity::HolesCollect : Polarity::ElectronsCollect;
    return {};
}

std::error_code Timepix3::SetPolarity(Polarity polarity) {
    int value = 0;
    switch (polarity) {
        case Polarity::HolesCollect: value = 0; break;
        case Polarity::ElectronsCollect: value = 1; break;
        default:
            VELK_LOG_ERROR("Unsupported polarity: %d", static_cast<int>(polarity));
            return Errc(std::errc::operation_not_supported);
    }
    States* states = GetStates();
    VELK_CHECK(states != nullptr, "BUG: Device states are unavailable.");
    return states->SetValue("TPX_CHIP_POLARITY", value);
}

// The steps run in a fixed order: initialise, enable the data channels, align the clock, load the
// DAC defaults, then the sequential reset. Each failure returns at once, so the later steps do not
// run on a chip that is only partly set up.
std::error_code Timepix3::Reset() {
    Commands* commands = GetCommands();
    States* states = GetStates();
    VELK_CHECK(commands != nullptr, "BUG: Device commands are unavailable.");
    VELK_CHECK(states != nullptr, "BUG: Device states are unavailable.");
    if (const std::error_code ec = commands->Invoke("TPX_INIT")) {
        LogFailure(fmt::format("Failed to reset the Timepix3 chip {:s}", Id()), ec);
        return ec;
    }
    if (const std::error_code ec = states->SetValue("TPX_CHAN_EN", 255)) {
        LogFailure("Failed to enable chip data channels", ec);
        return ec;
    }
    if (const std::error_code ec = commands->Invoke("TPX_ALIGN_CLK")) {
        LogFailure("Failed to align chip clock", ec);
        return ec;
    }
    if (const std::error_code ec = commands->Invoke("TPX_DEFAULT_DAC")) {
        LogFailure(fmt::format("Failed to initialize DACs of Timepix3 chip {:s}", Id()), ec);
        return ec;
    }
    if (const std::error_code ec = commands->Invoke("TPX_RESET_SEQ")) {
        LogFailure("Chip sequential reset failed", ec);
        return ec;
    }
    return {};
}

std::vector<std::uint8_t> Timepix3::DefaultConfigMatrix() {
    return std::vector<std::uint8_t>(kPixels, px::kDefaultPixel);
}

// Accepts the matrix in user form, one byte per pixel, or already in device form, and tells them
// apart by size alone. Both end up as device form, which is turned into a stream and sent in
// chunks.
std::error_code Timepix3::WriteConfigMatrix(std::span<const std::uint8_t> matrix) {
    if (matrix.size() != px::kDeviceFormSize && matrix.size() != kPixels) {
        VELK_LOG_ERROR("Provided configuration matrix has incorrect size (%zu)", matrix.size());
        return Errc(std::errc::invalid_argument);
    }
    const std::vector<std::uint8_t> device_form = matrix.size() == kPixels
                                                      ? px::UserToDeviceForm(matrix)
                                                      : std::vector<std::uint8_t>(matrix.begin(), matrix.end());
    Commands* commands = GetCommands();
    VELK_CHECK(commands != nullptr, "BUG: Device commands are unavailable.");
    // The column index has to go back to zero before the first chunk. The same command carries
    // both, this one with four zero bytes as its payload.
    const std::array<std::uint8_t, 4> reset{0, 0, 0, 0};
    if (const std::error_code ec = commands->InvokeOut("TPX_LOAD_PXCONF", reset)) {
        VELK_LOG_ERROR("Failed to write reset configuration column index - %s: %s", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    const std::vector<std::uint8_t> stream = px::LoadStream(device_form);
    std::error_code result;
    // Stops at the first chunk that fails; the double column in the log line shows how far the
    // load came.
    for (std::size_t c = 0; c < px::kChunkCount; ++c) {
        if (const std::error_code ec = commands->InvokeOut("TPX_LOAD_PXCONF", px::LoadChunk(stream, c))) {
            VELK_LOG_ERROR("Failed to write configuration data at double column %d - %s: %s", px::DoubleColumn(c),
                           ec.category().name(), ec.message().c_str());
            result = ec;
            break;
        }
    }
    // Kept in user form whichever form came in, because PrepareMask needs exactly one byte per
    // pixel to merge a mask.
    last_config_ = matrix.size() == kPixels ? std::vector<std::uint8_t>(matrix.begin(), matrix.end())
                                            : px::DeviceToUserForm(device_form);
    return result;
}

namespace {

// No word swap here: the bytes stay in the order in which they arrived, and DigitalTest passes
// them to the packet decoder like that.
constexpr ReadBack kTpx3PixelConfig{px::kReadBackSize, false,
                                    [](const void* data, int bytes) {
                                        VELK_LOG(9, "Configuration data received: %p, %d bytes.", data, bytes);
                                    },
                                    [] { VELK_LOG_ERROR("Configuration data incomplete."); }};

// The read-back stream; `data_failed` tells a read-back that started but did not deliver.
std::error_code ReadPxConf(Commands& commands, std::vector<std::uint8_t>& data, bool& data_failed) {
    // Stays false when the transfer or its trigger could not start. DigitalTest relies on this to
    // tell a test that could not run from one in which the chip did not answer properly.
    data_failed = false;
    const ReadBackResult result = ReadBulk(
        commands.Device(), kTpx3PixelConfig,
        [&]() -> std::error_code {
            if (const std::error_code e = commands.Invoke("TPX_READ_PXCONF")) {
                LogFailure("Failed to trigger configuration matrix readout", e);
                return e;
            }
            return {};
        },
        data);
    if (const std::error_code& ec = result.error) {
        if (result.start_failed)
            VELK_LOG_ERROR("Failed to start the configuration matrix data readout - %s: %s.", ec.category().name(),
                           ec.message().c_str());
        return ec;
    }
    if (data.size() != px::kReadBackSize) {
        VELK_LOG_ERROR("Failed to read configuration matrix - got %zu elements instead of %zu.", data.size(),
                       px::kReadBackSize);
        data_failed = true;
        // No partial matrix is handed out: a failed transfer reports its own error, a read-back
        // that never came a time-out and a short one EIO.
        if (result.transfer_error) return result.transfer_error;
        return data.empty() ? Errc(std::errc::timed_out) : Errc(std::errc::io_error);
    }
    return {};
}

}  // namespace

// Hands out the read-back stream as received, px::kReadBackSize bytes of packets, and not one byte
// per pixel as Timepix2 does. DigitalTest shows how to decode it. On failure matrix is left
// unchanged.
std::error_code Timepix3::ReadConfigMatrix(std::vector<std::uint8_t>& matrix) {
    Commands* commands = GetCommands();
    VELK_CHECK(commands != nullptr, "BUG: Commands object is invalid.");
    std::vector<std::uint8_t> data;
    bool data_failed = false;
    if (const std::error_code ec = ReadPxConf(*commands, data, data_failed)) return ec;
    matrix = std::move(data);
    return {};
}

std::error_code Timepix3::SetUserPixelMask(std::span<const std::uint8_t> mask) {
    std::vector<std::uint8_t> merged;
    if (const std::error_code ec = PrepareMask(mask, px::kMaskBit, merged)) return ec;
    return WriteConfigMatrix(merged);
}

// Like the Timepix2 test, it leaves the default matrix on the chip and in last_config_. It reads
// through ReadPxConf instead of ReadConfigMatrix because it needs data_failed as well as the
// error.
std::error_code Timepix3::DigitalTest(std::vector<std::uint32_t>* bad_pixels) {
    const std::vector<std::uint8_t> written = DefaultConfigMatrix();
    if (const std::error_code ec = WriteConfigMatrix(written)) {
        LogFailure("Failed to load default configuration matrix", ec);
        return ec;
    }
    Commands* commands = GetCommands();
    std::vector<std::uint8_t> data;
    bool data_failed = false;
    const std::error_code ec = ReadPxConf(*commands, data, data_failed);
    // A read-back that started but did not arrive whole makes every pixel it lacks bad; it is no
    // error of the test.
    if (ec && !data_failed) {
        LogFailure("Failed to read back configuration matrix", ec);
        return ec;
    }
    // A short stream is dropped whole and not decoded in part. With no packets left no pixel is
    // seen, so all 65536 are listed as bad and the test still returns success.
    if (data_failed) data.clear();
    const auto decoded = tpx3_pipeline::raw_pkt_converter::config::Logic<>{}.ProcessTpx3Packets(
        reinterpret_cast<const std::byte*>(data.data()), reinterpret_cast<const std::byte*>(data.data() + data.size()));
    std::vector<std::uint8_t> read = px::ToUserForm(decoded);
    VELK_CHECK(read.size() == written.size(), "BUG: Generated and received matrix differ in size.");
    // Pixels that no packet named count as bad whatever their default.
    std::vector<bool> seen(kPixels, false);
    // The addresses come from received data, so the bound keeps a stray one from indexing past the
    // end of seen.
    for (const std::uint32_t a : decoded.Addresses())
        if (a < kPixels) seen[a] = true;
    std::vector<std::uint32_t> bad;
    // Only the bits in px::kCarriedBits are compared, so a difference in another bit does not make
    // a pixel bad.
    for (std::size_t i = 0; i < kPixels; ++i)
        if (!seen[i] || ((written[i] ^ read[i]) & px::kCarriedBits) != 0) bad.push_back(static_cast<std::uint32_t>(i));
    const std::string id(Id());
    if (bad.empty())
        VELK_LOG_INFO("Digital test of '%s' - good: %zu, bad: %zu.", id.c_str(), kPixels - bad.size(), bad.size());
    else
        VELK_LOG_WARN("Digital test of '%s' - good: %zu, bad: %zu.", id.c_str(), kPixels - bad.size(), bad.size());
    if (bad_pixels) *bad_pixels = std::move(bad);
    return {};
}

// Reads the ID first, so that the new controller gets the decoded one if the chip answers. The
// whole controller is replaced, while Timepix2 changes only the calibration of its own.
std::error_code Timepix3::CreateThreshold(std::optional<velk::configuration::ConfigData> config) {
    const std::string id(Id());
    threshold_ = std::make_unique<Tpx3ThresholdCtlr>(dacs_, std::move(config), id);
    return {};
}

// Several modes send the same byte: ToAToTDD, ToAToTS, IToTEvCountBin, EvCountImg and IToTImg all
// send 1. The chip cannot tell them apart, so opmode_ is the only record here of which one was
// chosen.
std::error_code Timepix3::SetOpMode(OpMode mode) {
    std::uint8_t byte = 0;
    switch (mode) {
        case OpMode::ToAToTDD: byte = 1; break;
        case OpMode::ToAToTFBZS: byte = 0; break;
        case OpMode::IToTEvCountZS: byte = 2; break;
        case OpMode::ToAToTS:
        case OpMode::IToTEvCountBin:
        case OpMode::EvCountImg:
        case OpMode::IToTImg: byte = 1; break;
        default:
            VELK_LOG_ERROR("Unsupported operational mode: %d", static_cast<int>(mode));
            return Errc(std::errc::operation_not_supported);
    }
    Commands* commands = GetCommands();
    VELK_CHECK(commands != nullptr, "BUG: Device commands are unavailable.");
    const std::array<std::uint8_t, 1> data{byte};
    const std::error_code ec = commands->InvokeOut("TPX_OPMODE", data);
    // As on the Timepix2, a failed command makes the remembered mode Unknown, since the chip may
    // be in either state.
    if (ec) {
        VELK_LOG_ERROR("Failed to configure chip operation mode - %s: %s", ec.category().name(), ec.message().c_str());
        opmode_ = OpMode::Unknown;
    } else {
        opmode_ = mode;
    }
    return ec;
}

}  // namespace velk::sdk
