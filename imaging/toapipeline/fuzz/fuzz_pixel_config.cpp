// libFuzzer target of the pixel-configuration read-back. The first byte picks the form of the
// rest:
//   even: the rest is a read-back stream as it stands (any length);
//   odd:  two seed bytes build a complete read-back (every pixel named once, in a seeded order,
//         with a seeded value), then each further 8 bytes (a 16-bit packet index and 6 packet
//         bytes) overwrite one of its packets.
// Checked against an independent decoding: configuration packets (type 01) give the pixel at
// bits 45-30 the value of bits 19-14 with bits 1-4 reversed, the last packet of a pixel wins,
// other packets are skipped. The checked path refuses a stream of the wrong size (EIO) or with a
// pixel missing (EPROTO), with its log line and the caller's matrix untouched; a decoded matrix
// goes to the device form and back unchanged, and its load stream and chunks are the device form
// reversed and cut into 128 parts.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tpx3_pipeline/pixel_config.hpp"
#include "velk/fuzz/check.hpp"
#include "velk/log.hpp"

namespace {

namespace pc = peripherals::timepix3::pixel_config;
namespace cfg = tpx3_pipeline::raw_pkt_converter::config;

std::vector<std::pair<int, std::string>> g_lines;

void Collect(void*, const velk::log::Message& m) {
    if (m.verbosity <= velk::log::kWarning) g_lines.emplace_back(m.verbosity, m.message);
}

std::uint64_t Word(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 5; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

void Put(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 6; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bits 0 and 5 kept, bits 1-4 reversed.
std::uint8_t UserValue(unsigned device_value) {
    std::uint8_t u = device_value & 0x21;
    for (int b = 1; b <= 4; ++b)
        if (device_value & (1u << b)) u |= static_cast<std::uint8_t>(1u << (5 - b));
    return u;
}

struct Model {
    std::vector<std::uint32_t> addresses;  // of the configuration packets, in stream order
    std::vector<std::uint8_t> configs;
    std::vector<std::uint8_t> user = std::vector<std::uint8_t>(pc::kPixels, 0);
    std::size_t missing = pc::kPixels;
};

Model Decode(const std::vector<std::uint8_t>& stream) {
    Model m;
    std::vector<std::uint8_t> named(pc::kPixels, 0);
    for (std::size_t at = 0; at + 6 <= stream.size(); at += 6) {
        const std::uint64_t v = Word(stream.data() + at);
        if ((v >> 46) != 1) continue;
        const auto address = static_cast<std::uint32_t>(v >> 30) & 0xFFFF;
        const auto value = static_cast<std::uint8_t>((v >> 14) & 0x3F);
        m.addresses.push_back(address);
        m.configs.push_back(value);
        m.user[address] = UserValue(value);
        if (!named[address]) --m.missing;
        named[address] = 1;
    }
    return m;
}

void CheckForms(const std::vector<std::uint8_t>& user) {
    const std::vector<std::uint8_t> device_form = pc::UserToDeviceForm(user);
    VELK_FUZZ_CHECK(device_form.size() == pc::kDeviceFormSize);
    std::vector<std::uint8_t> carried = user;
    for (auto& u : carried)
        u &= pc::kCarriedBits;
    VELK_FUZZ_CHECK(pc::DeviceToUserForm(device_form) == carried);
    const std::vector<std::uint8_t> stream = pc::LoadStream(device_form);
    VELK_FUZZ_CHECK(std::equal(stream.begin(), stream.end(), device_form.rbegin(), device_form.rend()));
    for (std::size_t c = 0; c < pc::kChunkCount; ++c) {
        const auto chunk = pc::LoadChunk(stream, c);
        VELK_FUZZ_CHECK(chunk.data() == stream.data() + c * pc::kChunkSize && chunk.size() == pc::kChunkSize);
    }
    try {
        (void)pc::LoadChunk(stream, pc::kChunkCount);
        VELK_FUZZ_FAIL("a chunk beyond the stream was given");
    } catch (const std::out_of_range&) {
    }
}

void Check(const std::vector<std::uint8_t>& stream) {
    const Model m = Decode(stream);

    const auto* first = reinterpret_cast<const std::byte*>(stream.data());
    g_lines.clear();
    const cfg::VectorView view = cfg::Logic<>{}.ProcessTpx3Packets(first, first + stream.size());
    VELK_FUZZ_CHECK(view.Count() <= stream.size() / 6);
    VELK_FUZZ_CHECK(std::vector<std::uint32_t>(view.Addresses().begin(), view.Addresses().end()) == m.addresses);
    VELK_FUZZ_CHECK(std::vector<std::uint8_t>(view.Configs().begin(), view.Configs().end()) == m.configs);
    VELK_FUZZ_CHECK(g_lines.size() == (stream.size() % 6 != 0 ? 1u : 0u));
    std::size_t missing = 0;
    VELK_FUZZ_CHECK(pc::ToUserForm(view, &missing) == m.user && missing == m.missing);

    std::vector<std::uint8_t> user = {0xAB};
    g_lines.clear();
    const std::error_code ec = pc::DecodeReadBack(stream, user);
    if (stream.size() != pc::kReadBackSize) {
        VELK_FUZZ_CHECK(ec == std::error_code(EIO, std::generic_category()) && user == std::vector<std::uint8_t>{0xAB});
        VELK_FUZZ_CHECK(g_lines.size() == 1 && g_lines[0].first == velk::log::kError &&
                        g_lines[0].second == "Pixel configuration read-back holds " + std::to_string(stream.size()) +
                                                 " bytes instead of 393216.");
        return;
    }
    if (m.missing != 0) {
        VELK_FUZZ_CHECK(ec == std::error_code(EPROTO, std::generic_category()) &&
                        user == std::vector<std::uint8_t>{0xAB});
        VELK_FUZZ_CHECK(g_lines.size() == 1 && g_lines[0].first == velk::log::kError &&
                        g_lines[0].second ==
                            "Pixel configuration read-back lacks " + std::to_string(m.missing) + " of 65536 pixels.");
        return;
    }
    VELK_FUZZ_CHECK(!ec && user == m.user && g_lines.empty());
    CheckForms(user);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::log::SetStderrVerbosity(-9);
    velk::log::AddCallback("fuzz", &Collect, nullptr, velk::log::kDebug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        Check(std::vector<std::uint8_t>(data + 1, data + size));
        return 0;
    }
    if (size < 3) return 0;
    const unsigned order = (data[1] << 1) | 1;  // odd: a permutation of the 16-bit addresses
    const unsigned values = data[2];
    std::vector<std::uint8_t> stream(pc::kReadBackSize);
    for (std::size_t i = 0; i < pc::kReadBackPackets; ++i) {
        const std::uint64_t address = (i * order + values) & 0xFFFF;
        const std::uint64_t value = (i * 7 + values) & 0x3F;
        Put(stream.data() + 6 * i, std::uint64_t{1} << 46 | address << 30 | value << 14);
    }
    for (std::size_t at = 3; at + 8 <= size; at += 8) {
        const std::size_t index = data[at] | data[at + 1] << 8;
        std::copy_n(data + at + 2, 6, stream.begin() + static_cast<std::ptrdiff_t>(6 * index));
    }
    Check(stream);
    return 0;
}
