#pragma once

// The vendor-command firmware of an emulated board: a Model that serves the vendor requests on
// endpoint 0 through the pieces attached to it (named items, GPIO, AXI, I2C, SPI, FX3, back-end ...)
// and keeps the last-error register that request 0x00 reads.
//
// Rules of the register: every request other than 0x00 clears it when it starts and the handler's
// answer may set it (a refused request stalls and records its error); request 0x00 (IN, 4 bytes:
// uint16 code, uint16 source) reads it without clearing it. A request no piece serves is refused
// with the firmware status "not supported".
//
//   auto fw = std::make_shared<velk::emu::firmware::VendorFirmware>();
//   auto items = std::make_shared<velk::emu::firmware::NamedItems>();
//   items->AddState("TPX_SHUT_DUR", 0, {0, 100});
//   fw->Attach(items);
//   auto dev = bus.Plug(fw);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "velk/emu/firmware/answer.hpp"
#include "velk/emu/model.hpp"

namespace velk::emu::firmware {

inline constexpr std::uint8_t kErrorRequest = 0x00;

class VendorFirmware : public Model {
public:
    // Runs before the pieces; an answer given here replaces theirs (null: the piece answers).
    using Hook = std::function<std::optional<Answer>(const Setup& setup, std::span<std::uint8_t> data)>;

    explicit VendorFirmware(DeviceSpec spec = DeviceSpec::Default());

    // Serves the piece's requests from now on. Throws std::logic_error when another piece serves
    // one of them already.
    void Attach(std::shared_ptr<Piece> piece);
    // The piece that serves a request (null: none).
    std::shared_ptr<Piece> PieceFor(std::uint8_t request) const;

    void SetHook(Hook hook);

    // The last-error register.
    DeviceError LastError() const;
    void SetLastError(DeviceError error);

    // Vendor requests served (request 0x00 included), refused ones included.
    std::uint64_t RequestCount(std::uint8_t request) const;

    Reply OnVendorRequest(const Setup& setup, std::span<std::uint8_t> data) override;

private:
    mutable std::mutex mutex_;
    std::map<std::uint8_t, std::shared_ptr<Piece>> pieces_;
    std::map<std::uint8_t, std::uint64_t> counts_;
    Hook hook_;
    DeviceError last_error_;
};

}  // namespace velk::emu::firmware
