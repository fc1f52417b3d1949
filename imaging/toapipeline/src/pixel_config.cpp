/*
 * Converts the pixel configuration matrix between the user's order and the packed device form, and
 * rebuilds it from a read-back. Outgoing data goes through PrepareMatrix, Pack and LoadStream and
 * is then cut into pieces by LoadChunk. DecodeReadBack picks configuration packets out of the raw
 * bytes, and ToUserForm places them by address. PrepareMatrix serves both directions, so
 * DeviceIndex and SwapFieldBits must each undo themselves when applied twice.
 */
#include "tpx3_pipeline/pixel_config.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

#include "tpx3_pipeline/packet_unpack.hpp"
#include "velk/log.hpp"

namespace peripherals::timepix3::pixel_config {

namespace {

void RequireSize(std::span<const std::uint8_t> data, std::size_t expected, const char* what) {
    if (data.size() != expected)
        throw std::invalid_argument(std::string(what) + " must hold " + std::to_string(expected) + " bytes, got " +
                                    std::to_string(data.size()));
}

}  // namespace

std::vector<std::uint8_t> PrepareMatrix(std::span<const std::uint8_t> in) {
    RequireSize(in, kPixels, "Pixel matrix");
    std::vector<std::uint8_t> out(kPixels);
    for (std::size_t u = 0; u < kPixels; ++u)
        out[DeviceIndex(static_cast<std::uint16_t>(u))] = SwapFieldBits(in[u]);
    return out;
}

// Puts four 6-bit values into three bytes, the first in the highest bits. The values 1, 2, 3, 4
// become the word 0x0420C4 and so the bytes 0x04, 0x20, 0xC4. Bits outside kCarriedBits are
// dropped.
std::vector<std::uint8_t> Pack(std::span<const std::uint8_t> device_order) {
    RequireSize(device_order, kPixels, "Pixel matrix in device order");
    std::vector<std::uint8_t> out(kDeviceFormSize);
    for (std::size_t k = 0; k < kPixels / 4; ++k) {
        const std::uint8_t* p = device_order.data() + 4 * k;
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4; ++i)
            word = (word << 6) | (p[i] & kCarriedBits);
        out[3 * k] = static_cast<std::uint8_t>(word >> 16);
        out[3 * k + 1] = static_cast<std::uint8_t>(word >> 8);
        out[3 * k + 2] = static_cast<std::uint8_t>(word);
    }
    return out;
}

std::vector<std::uint8_t> Unpack(std::span<const std::uint8_t> device_form) {
    RequireSize(device_form, kDeviceFormSize, "Pixel matrix in device form");
    std::vector<std::uint8_t> out(kPixels);
    for (std::size_t k = 0; k < kPixels / 4; ++k) {
        const std::uint8_t* b = device_form.data() + 3 * k;
        const std::uint32_t word = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
        // The shifts are 18, 12, 6 and 0, which reads the values back in the order Pack wrote
        // them; 0x0420C4 gives 1, 2, 3, 4 again.
        for (std::size_t i = 0; i < 4; ++i)
            out[4 * k + i] = static_cast<std::uint8_t>((word >> (18 - 6 * i)) & kCarriedBits);
    }
    return out;
}

std::vector<std::uint8_t> UserToDeviceForm(std::span<const std::uint8_t> user) { return Pack(PrepareMatrix(user)); }

std::vector<std::uint8_t> DeviceToUserForm(std::span<const std::uint8_t> device_form) {
    return PrepareMatrix(Unpack(device_form));
}

// The stream is the whole device form with its bytes in reverse order, and LoadChunk counts from
// the front of this reversed data.
std::vector<std::uint8_t> LoadStream(std::span<const std::uint8_t> device_form) {
    RequireSize(device_form, kDeviceFormSize, "Pixel matrix in device form");
    return {device_form.rbegin(), device_form.rend()};
}

// The returned span points into stream, whose storage must outlive it. Bytes left over after the
// last full chunk belong to no index.
std::span<const std::uint8_t> LoadChunk(std::span<const std::uint8_t> stream, std::size_t c) {
    if (c >= stream.size() / kChunkSize)
        throw std::out_of_range("Pixel configuration chunk " + std::to_string(c) + " is beyond a load stream of " +
                                std::to_string(stream.size()) + " bytes");
    return stream.subspan(c * kChunkSize, kChunkSize);
}

std::vector<std::uint8_t> ToUserForm(const tpx3_pipeline::raw_pkt_converter::config::VectorView& decoded,
                                     std::size_t* missing) {
    std::vector<std::uint8_t> device_order(kPixels, 0);
    // A separate flag is needed since 0 is also a possible configuration value.
    std::vector<bool> seen(kPixels, false);
    const auto addresses = decoded.Addresses();
    const auto configs = decoded.Configs();
    for (std::size_t i = 0; i < decoded.Count(); ++i) {
        const auto a = static_cast<std::uint16_t>(addresses[i]);
        // DeviceIndex is applied here and again in PrepareMatrix, so the two cancel and the value
        // lands at address a, with its field bits swapped once. A repeated address overwrites the
        // earlier value.
        device_order[DeviceIndex(a)] = configs[i];
        seen[a] = true;
    }
    if (missing != nullptr) {
        std::size_t n = 0;
        for (bool s : seen)
            n += s ? 0 : 1;
        *missing = n;
    }
    return PrepareMatrix(device_order);
}

std::error_code DecodeReadBack(std::span<const std::uint8_t> read_back, std::vector<std::uint8_t>& user) {
    if (read_back.size() != kReadBackSize) {
        VELK_LOG_ERROR("Pixel configuration read-back holds %zu bytes instead of %zu.", read_back.size(),
                       kReadBackSize);
        return std::make_error_code(std::errc::io_error);
    }
    const auto* first = reinterpret_cast<const std::byte*>(read_back.data());
    const auto decoded =
        tpx3_pipeline::raw_pkt_converter::config::Logic<>{}.ProcessTpx3Packets(first, first + read_back.size());
    std::size_t missing = 0;
    auto result = ToUserForm(decoded, &missing);
    if (missing != 0) {
        VELK_LOG_ERROR("Pixel configuration read-back lacks %zu of %zu pixels.", missing, kPixels);
        return std::make_error_code(std::errc::protocol_error);
    }
    // Assigned only when every pixel was seen, so user keeps its old contents on either error.
    user = std::move(result);
    return {};
}

}  // namespace peripherals::timepix3::pixel_config

namespace tpx3_pipeline::raw_pkt_converter::config {

namespace dp = peripherals::timepix3::data_packet;

VectorView Logic<VectorPolicy>::ProcessTpx3Packets(const std::byte* first, const std::byte* last) const {
    const std::size_t length = static_cast<std::size_t>(last - first);
    // An incomplete packet at the end is logged and then ignored, because n rounds down.
    if (length % dp::kPacketSize != 0) VELK_LOG_ERROR("Data block not divisible by packet size");
    const std::size_t n = length / dp::kPacketSize;

    VectorPolicy result;
    result.addresses.reserve(n);
    result.configs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t v = dp::Read(first + i * dp::kPacketSize);
        if (dp::TypeOf(v) != dp::PacketType::Configuration) continue;
        result.addresses.push_back(dp::Address(v));
        // Six bits starting at bit 14 hold the configuration.
        result.configs.push_back(static_cast<std::uint8_t>((v >> 14) & 0x3F));
    }
    result.count = result.addresses.size();
    return VectorView(std::move(result));
}

}  // namespace tpx3_pipeline::raw_pkt_converter::config
