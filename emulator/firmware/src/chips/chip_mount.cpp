/*
 * Connects a chip to a board: the chip adds its items and endpoints, and a Timepix2 chip is also
 * told when the host begins a configuration-matrix write. That signal comes from the Vorn back-end
 * if there is one, and otherwise from a small request piece attached to the board.
 */
#include "velk/emu/firmware/chips/chip_mount.hpp"

#include <functional>
#include <utility>

namespace velk::emu::firmware::chips {

namespace {

// The configuration-matrix request on a board without a Vorn back-end.
class ConfMatrixRequest : public Piece {
public:
    explicit ConfMatrixRequest(std::function<DeviceError()> hook) : hook_(std::move(hook)) {}

    std::vector<std::uint8_t> Requests() const override { return {kConfMatrixBeginRequest}; }
    Answer Handle(const Setup& setup, std::span<std::uint8_t>) override {
        if (setup.IsIn()) return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter));
        const DeviceError error = hook_();
        return error.IsError() ? Answer::Refuse(error) : Answer::Done();
    }

private:
    std::function<DeviceError()> hook_;
};

}  // namespace

void MountChip(VendorFirmware& board, NamedItems& items, const std::shared_ptr<TimepixChip>& chip,
               const std::shared_ptr<VornBackend>& backend) {
    chip->Attach(items, board);
    auto tpx2 = std::dynamic_pointer_cast<Timepix2Chip>(chip);
    if (!tpx2) return;
    // Weak: the board owns the chip, and the hook lives in the board's pieces.
    std::weak_ptr<Timepix2Chip> weak = tpx2;
    auto begin = [weak] {
        // The hook does nothing once the chip is gone and still reports success.
        if (auto t = weak.lock()) t->BeginMatrixWrite();
        return DeviceError{};
    };
    // Exactly one of the two gets the hook, so a begin request clears the collected bytes once.
    if (backend)
        backend->OnConfMatrixBegin(std::move(begin));
    else
        board.Attach(std::make_shared<ConfMatrixRequest>(std::move(begin)));
}

}  // namespace velk::emu::firmware::chips
